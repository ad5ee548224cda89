// Constructors of the typed flag values and the parse helpers they share (internal to vipex).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "cli/vipex/flag.h"

namespace zuvak::vipex {

// Each value stores into *p, or into itself when p is null, and starts at `def`.
std::unique_ptr<FlagValue> NewBoolValue(bool def, bool* p);
std::unique_ptr<FlagValue> NewStringValue(std::string def, std::string* p);
std::unique_ptr<FlagValue> NewIntValue(int def, int* p);
std::unique_ptr<FlagValue> NewInt64Value(int64_t def, int64_t* p);
std::unique_ptr<FlagValue> NewUintValue(unsigned def, unsigned* p);
std::unique_ptr<FlagValue> NewDurationValue(base::Duration def, base::Duration* p);
std::unique_ptr<FlagValue> NewIntSliceValue(std::vector<int> def, std::vector<int>* p);
std::unique_ptr<FlagValue> NewStringSliceValue(std::vector<std::string> def,
                                               std::vector<std::string>* p);
std::unique_ptr<FlagValue> NewStringArrayValue(std::vector<std::string> def,
                                               std::vector<std::string>* p);

// Go's strconv.ParseInt(s, 0, bits) and ParseUint(s, 0, bits), with their error texts.
int64_t ParseInt(std::string_view s, int bits);
uint64_t ParseUint(std::string_view s, int bits);

// One CSV record (Go's encoding/csv rules and error texts) and its writing.
std::vector<std::string> ReadCsv(std::string_view line);
std::string WriteCsv(const std::vector<std::string>& fields);

namespace internal {
// The storage of a value made by the constructors above; the value must be of that kind.
bool* BoolStorage(FlagValue& v);
std::string* StringStorage(FlagValue& v);
int* IntStorage(FlagValue& v);
int64_t* Int64Storage(FlagValue& v);
unsigned* UintStorage(FlagValue& v);
base::Duration* DurationStorage(FlagValue& v);
std::vector<int>* IntSliceStorage(FlagValue& v);
std::vector<std::string>* StringSliceStorage(FlagValue& v);
std::vector<std::string>* StringArrayStorage(FlagValue& v);
}  // namespace internal

}  // namespace zuvak::vipex
