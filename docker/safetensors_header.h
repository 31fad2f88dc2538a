// What a safetensors file holds, read from its header alone: the file starts
// with an 8-byte little-endian length, then that many bytes of JSON naming
// each tensor's dtype, shape and data_offsets (plus an optional
// "__metadata__"). The weights' size comes from the header without reading
// the tensors, so a folder of hundreds of GiB is measured in a few KiB of
// reads, wherever the bytes came from (a file on a server, a Hub range
// request).
//
// Pure functions of their input; safe from any thread. Input of any length
// and content gives a summary or an error text, never a crash; time and
// memory grow with the input's size only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lumivex {

// The largest header this reader accepts (safetensors itself refuses headers
// over 100 MB; real ones are at most a few MiB).
inline constexpr uint64_t kMaxSafetensorsHeaderBytes = 16ull << 20;

// The header length from the first 8 bytes of a file (little-endian); nothing
// when fewer than 8 bytes are given.
std::optional<uint64_t> safetensors_header_length(std::string_view first_bytes);

// The bits one element of a safetensors dtype takes ("BF16" → 16, "F8_E4M3"
// → 8, "F4" → 4); nothing for a dtype name this reader does not know.
std::optional<unsigned> safetensors_dtype_bits(std::string_view dtype);

struct SafetensorsSummary {
  uint64_t tensor_bytes = 0;  // sum of every tensor's data_offsets span
  uint64_t parameters = 0;    // elements of every tensor (product of its shape)
  uint64_t tensors = 0;
  uint64_t data_end = 0;      // the largest data_offsets end: the data section's size
  std::map<std::string, uint64_t> bytes_by_dtype;  // at most 32 dtype names kept
};

// Reads one header's JSON text. Errors name what is wrong: not JSON, not an
// object, a tensor without dtype/shape/data_offsets, offsets that run
// backwards, a span that does not match its shape and dtype, sizes that
// overflow 64 bits.
Result<SafetensorsSummary> parse_safetensors_header(std::string_view json_text);

}  // namespace lumivex
