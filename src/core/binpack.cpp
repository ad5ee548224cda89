/*
 * Turns lists of integers and texts into fixed-layout little-endian bytes and reads such fields
 * back. Pack checks the values against the format while it builds a separate string, which reaches
 * the buffer only once everything has matched. PackCRC covers what the buffer holds at that
 * moment, so it belongs after the last field to be protected. Reader walks a view it does not own,
 * and each read goes through its Take, the one place that checks the bounds and moves the
 * position.
 */
#include "core/binpack.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>

#include "base/errors.h"

namespace zuvak::binpack {

namespace {

// Lowest byte first: 0x0102 in 4 bytes becomes 02 01 00 00. Bits above the asked width are
// dropped, which is how Pack cuts a 64-bit value to 32.
void PutLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint64_t GetLE(std::string_view in) {
  uint64_t v = 0;
  for (size_t i = in.size(); i > 0; --i) v = (v << 8) | static_cast<unsigned char>(in[i - 1]);
  return v;
}

}  // namespace

uint32_t CRC32(std::string_view data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes the length as uInt: feed large inputs in pieces.
  while (!data.empty()) {
    const size_t n = std::min<size_t>(data.size(), 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n));
    data.remove_prefix(n);
  }
  return static_cast<uint32_t>(crc);
}

void Buffer::Pack(std::string_view format, const std::vector<Value>& values) {
  std::string out;
  size_t next = 0;
  auto value = [&](char letter) -> const Value& {
    if (next >= values.size()) {
      throw base::Error(fmt::format("pack \"{}\": too few values for '{}'", format, letter));
    }
    return values[next++];
  };
  for (size_t i = 0; i < format.size();) {
    size_t count = 0;
    bool has_count = false;
    while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) {
      count = count * 10 + static_cast<size_t>(format[i] - '0');
      has_count = true;
      ++i;
    }
    if (i == format.size())
      throw base::Error(fmt::format("pack \"{}\": count without letter", format));
    const char letter = format[i++];
    // An explicit 0 is kept, so "0I" writes nothing and takes no value.
    if (!has_count) count = 1;
    switch (letter) {
      case 'I':
      case 'i':
      case 'q':
        for (size_t k = 0; k < count; ++k) {
          const auto* v = std::get_if<int64_t>(&value(letter));
          if (v == nullptr)
            throw base::Error(fmt::format("pack \"{}\": '{}' needs an integer", format, letter));
          PutLE(out, static_cast<uint64_t>(*v), letter == 'q' ? 8 : 4);
        }
        break;
      // Here the count is a width, not a repetition: "4s" takes one value, and "ab" becomes a, b
      // and two NULs.
      case 's': {
        const auto* v = std::get_if<std::string>(&value(letter));
        if (v == nullptr) throw base::Error(fmt::format("pack \"{}\": 's' needs a text", format));
        if (v->size() > count) {
          throw base::Error(fmt::format("pack \"{}\": text of {} bytes does not fit {}s", format,
                                        v->size(), count));
        }
        out.append(*v);
        out.append(count - v->size(), '\0');
        break;
      }
      default:
        throw base::Error(fmt::format("pack \"{}\": unknown format letter '{}'", format, letter));
    }
  }
  if (next != values.size()) {
    throw base::Error(
        fmt::format("pack \"{}\": {} values left over", format, values.size() - next));
  }
  data_.append(out);
}

// Content already in the buffer moves up by 4 bytes, so an offset noted before the call no longer
// holds.
void Buffer::PackCRC() {
  std::string out;
  out.reserve(data_.size() + 4);
  PutLE(out, CRC32(data_), 4);
  out.append(data_);
  data_ = std::move(out);
}

void Buffer::AppendZeros(size_t n) { data_.append(n, '\0'); }

std::string_view Reader::Take(size_t n) {
  // Subtracting keeps a huge n from wrapping round as pos_ + n could; pos_ never exceeds the size,
  // so the difference cannot wrap either. A failed read leaves the position where it was.
  if (data_.size() - pos_ < n)
    throw base::Error("Expected size is bigger than actual size of message");
  const auto out = data_.substr(pos_, n);
  pos_ += n;
  return out;
}

// The step through uint32_t lets the top bit become the sign: ff ff ff ff reads as -1.
int32_t Reader::I32() { return static_cast<int32_t>(static_cast<uint32_t>(GetLE(Take(4)))); }

int64_t Reader::I64() { return static_cast<int64_t>(GetLE(Take(8))); }

std::string Reader::Text(size_t width) {
  std::string out(Take(width));
  out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
  return out;
}

void Reader::Skip(size_t n) { Take(n); }

}  // namespace zuvak::binpack
