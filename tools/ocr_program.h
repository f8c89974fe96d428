// The text-recognition helper "ocr": carried inside Kelvo and written into the
// application home when it is missing or not the size of the carried copy.
// Run as `ocr IMAGE`, it prints the recognised lines and exits 0 (also when it
// found nothing); it exits 1 without an argument or when the image or the
// recognition fails.
#pragma once
#include <chrono>
#include <string>
#include <string_view>

// The carried program.
std::string_view ocr_program_bytes();

// Writes the carried program to "{home}/ocr" (mode 0700) unless a file of the
// same size is there; gives its path. Failures are left to the run that follows.
std::string ensure_ocr_program();

// The text found in the image, trimmed; empty when the helper could not run,
// failed or found nothing.
std::string recognize_text(const std::string& image_path,
                           std::chrono::milliseconds limit = std::chrono::seconds(20));
