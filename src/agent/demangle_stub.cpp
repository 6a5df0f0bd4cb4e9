// The routers' C++ runtime (libc++abi) carries a full C++ name demangler (about 100 KiB of
// flash) whose only callers print the type of an exception nobody caught, just before the
// process ends. Here it answers "not a valid name", and those messages show the mangled name.
#include <cstddef>

extern "C" char* __cxa_demangle(const char* /*mangled*/, char* /*buf*/, std::size_t* /*n*/, int* status) {
  if (status != nullptr) *status = -2;
  return nullptr;
}
