// Shared libraries opened on first use, so that start-up does not map and relocate what most
// runs never call (the HTTP client, the profiler).
#pragma once

#include <string>
#include <utility>

namespace zuvak::dynlib {

class Library {
 public:
  // Opens `name` (a soname or a path); throws base::Error with the loader's message on failure.
  static Library Open(const std::string& name);
  // The library already loaded into the process (the program itself and whatever it preloaded).
  static Library Process();

  // The address of `symbol` as `F`; throws base::Error when the library lacks it.
  template <typename F>
  F Get(const char* symbol) const {
    return reinterpret_cast<F>(Address(symbol));
  }
  // The address of `symbol`, or nullptr when the library lacks it.
  void* Find(const char* symbol) const;

  const std::string& Name() const { return name_; }

 private:
  Library(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  void* Address(const char* symbol) const;

  void* handle_;  // never closed: function pointers into it live until exit
  std::string name_;
};

}  // namespace zuvak::dynlib
