# Precompiled headers where they pay off. nlohmann/json is by far the heaviest
# header the core libraries compile, in nearly every file; it is precompiled once
# in kelvo_base and reused by the libraries built with the same flags.
target_precompile_headers(kelvo_base PRIVATE <nlohmann/json.hpp> <string> <vector> <map> <functional>)
foreach(library kelvo_providers kelvo_tools kelvo_extensions kelvo_agent kelvo_app)
  if(TARGET ${library})
    target_precompile_headers(${library} REUSE_FROM kelvo_base)
  endif()
endforeach()
