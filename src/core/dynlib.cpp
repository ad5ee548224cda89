/*
 * Loads shared libraries and looks up their symbols, turning loader failures into exceptions.
 */
#include "core/dynlib.h"

#include <dlfcn.h>

#include "base/errors.h"

namespace zuvak::dynlib {

Library Library::Open(const std::string& name) {
  // RTLD_NOW binds all functions here, so an unresolved one fails the open and not a later call.
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* err = dlerror();
    throw base::Error(err != nullptr ? err : name + ": cannot be loaded");
  }
  return Library(handle, name);
}

Library Library::Process() { return Library(RTLD_DEFAULT, "the program"); }

void* Library::Find(const char* symbol) const {
  dlerror();
  return dlsym(handle_, symbol);
}

void* Library::Address(const char* symbol) const {
  void* p = Find(symbol);
  if (p == nullptr) throw base::Error(name_ + ": undefined symbol: " + symbol);
  return p;
}

}  // namespace zuvak::dynlib
