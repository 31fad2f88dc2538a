/*
 * Turns a safetensors header's JSON text into a SafetensorsSummary by streaming it through
 * nlohmann's SAX parser into HeaderReader, which holds only the tensor it is reading. Each tensor
 * is checked and folded into the summary when its object closes. The first problem found is kept
 * as the error text, and the handler returns false so the parse stops there.
 * parse_safetensors_header refuses oversized text before parsing, and turns a parser failure or a
 * recorded error into a failed Result.
 */
#include "docker/safetensors_header.h"

#include <limits>
#include <vector>

#include "base/json.h"

namespace lumivex {

namespace {

// Multiplies or adds without wrapping; false when the result passes 64 bits.
bool mul_checked(uint64_t a, uint64_t b, uint64_t& out) {
  // a * b overflows exactly when b exceeds max / a; an `a` of zero cannot overflow. On failure
  // `out` keeps its old value.
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return false;
  out = a * b;
  return true;
}
bool add_checked(uint64_t a, uint64_t b, uint64_t& out) {
  // a + b fits when b is at most max - a; with a = max only b = 0 passes.
  if (b > std::numeric_limits<uint64_t>::max() - a) return false;
  out = a + b;
  return true;
}

// Reads the header as a stream of JSON events and keeps only the tensor
// being read, so memory stays small whatever the header lists. Levels: 1 is
// the top object, 2 a tensor's object, 3 its shape or offsets array.
class HeaderReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Filled as each tensor closes; the caller uses it only when error is empty.
  SafetensorsSummary summary;
  // Only the first failure is kept, because fail and parse_error leave a set error alone.
  std::string error;

  bool null() override { return scalar_other(); }
  bool boolean(bool) override { return scalar_other(); }
  bool number_integer(number_integer_t value) override {
    // A negative integer takes the same path as a float, so a shape of [-2] fails as not whole
    // numbers.
    if (value < 0) return scalar_other();
    return number(static_cast<uint64_t>(value));
  }
  bool number_unsigned(number_unsigned_t value) override { return number(value); }
  bool number_float(number_float_t, const string_t&) override { return scalar_other(); }
  bool string(string_t& value) override {
    // Only a tensor's own dtype string is kept; other strings, including those inside
    // __metadata__, go through scalar_other.
    if (depth_ == 2 && !in_metadata_ && key_ == "dtype") {
      dtype_ = value;
      has_dtype_ = true;
      return true;
    }
    return scalar_other();
  }
  bool binary(binary_t&) override { return scalar_other(); }

  bool start_object(std::size_t) override {
    ++depth_;
    if (depth_ > 64) return fail("the header nests too deeply.");
    if (depth_ == 2) {
      // tensor_name_ was set by the level-1 key just before this object opened. The per-tensor
      // state is reset so one tensor's fields never carry into the next.
      in_metadata_ = tensor_name_ == "__metadata__";
      has_dtype_ = has_shape_ = has_offsets_ = false;
      shape_.clear();
      offsets_.clear();
      return true;
    }
    // Inside a tensor, an object at level 3 or deeper fails; __metadata__ may nest freely up to
    // the 64-level cap.
    if (depth_ > 2 && !in_metadata_) return fail("tensor " + tensor_name_ + " has a nested object.");
    return true;
  }
  bool end_object() override {
    // A tensor is validated when its object closes; a false return makes sax_parse stop.
    if (depth_ == 2 && !in_metadata_ && !finish_tensor()) return false;
    if (depth_ == 2) in_metadata_ = false;
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    if (depth_ > 64) return fail("the header nests too deeply.");
    // Arrays are refused at the top or as a tensor entry; under __metadata__ they are accepted.
    if (depth_ == 1) return fail("the header is not a JSON object.");
    if (depth_ == 2 && !in_metadata_) return fail("entry " + tensor_name_ + " is not an object.");
    if (depth_ == 3 && !in_metadata_) {
      if (key_ == "shape") {
        has_shape_ = true;
        shape_.clear();
      } else if (key_ == "data_offsets") {
        has_offsets_ = true;
        offsets_.clear();
      }
      // Records which field the coming numbers belong to; numbers in arrays under other keys are
      // dropped in number().
      array_key_ = key_;
    }
    if (depth_ > 3 && !in_metadata_) return fail("tensor " + tensor_name_ + " has a nested array.");
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& value) override {
    if (depth_ == 1) {
      // Names over 200 bytes are cut, with an ellipsis, so error texts stay short.
      tensor_name_ = value.size() > 200 ? value.substr(0, 200) + "…" : value;
    } else if (depth_ == 2) {
      key_ = value;
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    // position is the byte where the parser stopped; returning false ends the parse.
    if (error.empty()) error = "the header is not valid JSON (at byte " + std::to_string(position) + ").";
    return false;
  }

 private:
  bool fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }
  bool scalar_other() {
    if (depth_ == 0) return fail("the header is not a JSON object.");
    // A scalar directly under the top object is refused unless its key is __metadata__: {"a":5}
    // gives "entry a is not an object".
    if (depth_ == 1 && tensor_name_ != "__metadata__") return fail("entry " + tensor_name_ + " is not an object.");
    // In shape or data_offsets only unsigned whole numbers pass; a string, boolean, null or float
    // there fails.
    if (depth_ == 3 && !in_metadata_) return fail("tensor " + tensor_name_ + " has a " + array_key_ + " that is not whole numbers.");
    return true;
  }
  bool number(uint64_t value) {
    if (depth_ == 3 && !in_metadata_) {
      if (array_key_ == "shape") {
        // Caps shape at 64 dimensions and offsets at two, so memory stays bounded; a third offset
        // fails at once.
        if (shape_.size() >= 64) return fail("tensor " + tensor_name_ + " has more than 64 dimensions.");
        shape_.push_back(value);
      } else if (array_key_ == "data_offsets") {
        if (offsets_.size() >= 2) return fail("tensor " + tensor_name_ + " has more than two data_offsets.");
        offsets_.push_back(value);
      }
      return true;
    }
    return scalar_other();
  }
  bool finish_tensor() {
    if (!has_dtype_ || !has_shape_ || !has_offsets_) {
      return fail("tensor " + tensor_name_ + " lacks dtype, shape or data_offsets.");
    }
    // Equal offsets pass and give an empty span.
    if (offsets_.size() != 2 || offsets_[1] < offsets_[0]) {
      return fail("tensor " + tensor_name_ + " has data_offsets that are not a start and an end.");
    }
    // Product of the shape: [2,3] gives 6, an empty shape (a scalar) gives 1, and any zero
    // dimension gives 0.
    uint64_t elements = 1;
    for (uint64_t dim : shape_) {
      if (!mul_checked(elements, dim, elements)) return fail("tensor " + tensor_name_ + " is larger than 64 bits can count.");
    }
    const uint64_t span = offsets_[1] - offsets_[0];
    // A dtype missing from the table skips the size check, and its span is counted as given.
    if (std::optional<unsigned> bits = safetensors_dtype_bits(dtype_)) {
      uint64_t total_bits = 0;
      if (!mul_checked(elements, *bits, total_bits)) return fail("tensor " + tensor_name_ + " is larger than 64 bits can count.");
      // Bits are rounded up to whole bytes. F4 with shape [3] is 12 bits, so (12 + 7) / 8 = 2, and
      // the span must equal that exactly.
      if ((total_bits + 7) / 8 != span) {
        return fail("tensor " + tensor_name_ + " holds " + std::to_string(span) + " bytes where its shape and dtype " +
                    dtype_ + " need " + std::to_string((total_bits + 7) / 8) + ".");
      }
    }
    // Both running totals are checked, so a first span near the 64-bit maximum plus a second
    // tensor fails instead of wrapping.
    if (!add_checked(summary.tensor_bytes, span, summary.tensor_bytes) ||
        !add_checked(summary.parameters, elements, summary.parameters)) {
      return fail("the header's sizes add up past 64 bits.");
    }
    ++summary.tensors;
    // The furthest end is kept, not a sum, so data_end differs from tensor_bytes when spans leave
    // gaps or overlap.
    summary.data_end = std::max(summary.data_end, offsets_[1]);
    const std::string dtype_key = dtype_.size() > 16 ? dtype_.substr(0, 16) : dtype_;
    // Names are cut to 16 bytes and at most 32 distinct ones are kept. Spans of later new names
    // are left out of bytes_by_dtype but still count in tensor_bytes.
    if (summary.bytes_by_dtype.count(dtype_key) || summary.bytes_by_dtype.size() < 32) {
      summary.bytes_by_dtype[dtype_key] += span;
    }
    return true;
  }

  int depth_ = 0;
  bool in_metadata_ = false;
  std::string tensor_name_;
  std::string key_;
  std::string array_key_;
  std::string dtype_;
  bool has_dtype_ = false, has_shape_ = false, has_offsets_ = false;
  std::vector<uint64_t> shape_;
  std::vector<uint64_t> offsets_;
};

}  // namespace

std::optional<uint64_t> safetensors_header_length(std::string_view first_bytes) {
  if (first_bytes.size() < 8) return std::nullopt;
  uint64_t length = 0;
  // Reads from byte 7 down to 0, so byte 0 ends least significant: 10 02 followed by six zeros
  // gives 0x0210. Bytes past the eighth are ignored.
  for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(first_bytes[i]);
  return length;
}

std::optional<unsigned> safetensors_dtype_bits(std::string_view dtype) {
  static const std::map<std::string_view, unsigned> bits = {
      {"BOOL", 8},     {"U8", 8},       {"I8", 8},       {"F8_E5M2", 8}, {"F8_E4M3", 8}, {"F8_E8M0", 8},
      {"I16", 16},     {"U16", 16},     {"F16", 16},     {"BF16", 16},   {"I32", 32},    {"U32", 32},
      {"F32", 32},     {"F64", 64},     {"I64", 64},     {"U64", 64},    {"F4", 4},      {"F6_E2M3", 6},
      {"F6_E3M2", 6},  {"C64", 64},
  };
  auto it = bits.find(dtype);
  if (it == bits.end()) return std::nullopt;
  return it->second;
}

Result<SafetensorsSummary> parse_safetensors_header(std::string_view json_text) {
  // Checking the size before parsing bounds the time and memory one header can take.
  if (json_text.size() > kMaxSafetensorsHeaderBytes) {
    return fail("the header is " + std::to_string(json_text.size()) + " bytes, more than this reader accepts.");
  }
  // Safetensors pads the header with trailing spaces; anything else after
  // the object is an error, as the format's own reader says.
  HeaderReader reader;
  const bool read = nlohmann::json::sax_parse(json_text.begin(), json_text.end(), &reader,
                                              nlohmann::json::input_format_t::json, /*strict=*/true);
  // sax_parse returns false both on a syntax error and when a handler refuses. The general text
  // covers a failure with no recorded reason.
  if (!read || !reader.error.empty()) {
    return fail(reader.error.empty() ? std::string("the header is not valid JSON.") : reader.error);
  }
  return reader.summary;
}

}  // namespace lumivex
