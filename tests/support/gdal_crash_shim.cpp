// Preloaded into grideval by the GeoTIFF tests: the TIFF library's open functions fault, as a
// library meeting a damaged file might. The reading process must die of it, not the program.
#include <csignal>

extern "C" {

void* TIFFClientOpen() {
  std::raise(SIGSEGV);
  return nullptr;
}

void* TIFFClientOpenExt() {
  std::raise(SIGSEGV);
  return nullptr;
}

void* XTIFFClientOpen() {
  std::raise(SIGSEGV);
  return nullptr;
}

}
