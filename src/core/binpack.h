// Little-endian binary records packed from format strings ("I", "i", "q", "64s"), a record's
// CRC-32 put in front of it, and a reader of such fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zuvak::binpack {

using Value = std::variant<int64_t, std::string>;

// CRC-32 with the IEEE polynomial (zlib's).
uint32_t CRC32(std::string_view data);

class Buffer {
 public:
  // Appends `values` packed by `format`: tokens of a letter with an optional count before it.
  // "I" and "i" take 4 bytes (the low 32 bits), "q" 8 bytes, each repeated count times; "Ns" a
  // text of N bytes filled with NULs. A text longer than its width or values that do not match
  // the tokens throw, and nothing is appended.
  void Pack(std::string_view format, const std::vector<Value>& values);
  // Puts the CRC-32 of the content in front of it.
  void PackCRC();
  void AppendZeros(size_t n);
  void Append(std::string_view bytes) { data_.append(bytes); }
  size_t Size() const { return data_.size(); }
  const std::string& Bytes() const { return data_; }
  std::string Take() { return std::move(data_); }

 private:
  std::string data_;
};

// Reads fields in order; a field beyond the end throws "Expected size is bigger than actual size
// of message".
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  int32_t I32();
  int64_t I64();
  // The field's text with every NUL byte removed.
  std::string Text(size_t width);
  void Skip(size_t n);
  size_t Consumed() const { return pos_; }

 private:
  std::string_view Take(size_t n);

  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace zuvak::binpack
