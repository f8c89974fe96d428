# cmake -DINPUT=file -DOUTPUT=source.cpp -P embed.cmake: the file's bytes as a C++ array.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
  "#include <cstddef>\n"
  "extern const unsigned char kelvo_ocr_image[];\n"
  "extern const size_t kelvo_ocr_image_size;\n"
  "const unsigned char kelvo_ocr_image[] = {\n${bytes}};\n"
  "const size_t kelvo_ocr_image_size = ${size};\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
