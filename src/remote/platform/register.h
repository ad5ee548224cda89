// Registration of an operator's own OS profile through a dialogue, and the dump of every loaded
// profile with a README into the directory the loader reads at the next start.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "remote/platform/profile.h"

namespace zuvak::registrar {

class Registrar {
 public:
  virtual ~Registrar() = default;
  // Runs the dialogue; hints go to `out`.
  virtual void Register(std::ostream& out) = 0;
  virtual std::string Type() const = 0;
};

class OSRegistrar : public Registrar {
 public:
  void Register(std::ostream& out) override;
  std::string Type() const override { return "os"; }
  // The sequence number for a new profile: the family of a loaded profile of the same os_id (or
  // one above the largest), the major version in two characters, the architecture, "0".
  int64_t AllocateSeqID(const platform::OSProfile& profile) const;
};

// Asks which registrar to run and runs it.
void Interact(std::ostream& out);

}  // namespace zuvak::registrar

namespace zuvak::dump {

// Writes every loaded profile as "<seq_id>-<os_id>-<major>-<arch>.yaml", in seq_id order, into the
// user profile directory; a file that exists is left alone.
void WriteOSProfiles();
// Writes the embedded README.md there unless it exists.
void WriteReadme();

}  // namespace zuvak::dump
