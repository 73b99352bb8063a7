#pragma once
// Reads a request body in one pass over its text: the argument object as a
// tree equal to the one the JSON library would build, except the lists that
// are read straight into what their binding needs. Whatever this reader does
// not settle itself is left to the library's parser, so both ways agree.
#include <string_view>

#include "router/request_body.hpp"

namespace kestrum {

// What is read without building its tree.
struct TextReading {
  bool byte_list = false;        // "data" of byte values kept as one byte string
  bool surface_records = false;  // "surfaces" read into records
  // Lists over list_limit(key) kept as long_list(length): at the top level and
  // in the object-form elements of "surfaces".
  bool long_lists = false;
};

enum class TextVerdict {
  read,           // the arguments are in `out`
  not_an_object,  // not JSON, or JSON but not an object
  unsure,         // left to the library's parser: a byte-order mark, a number out of
                  // range, a record its reader refuses (so its message comes from the tree)
};

// Never reads deeper than kMaxJsonNesting levels: deeper text is left unsure.
TextVerdict read_request_text(std::string_view body, const TextReading& how, RequestArgs& out);

}  // namespace kestrum
