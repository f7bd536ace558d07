/*
 * Turns a JSON file into a tree of Value nodes that tests can walk by key and index, and finds the
 * folder in which the vector files lie. load reads the whole file into memory and hands it to a
 * Parser, which descends recursively with one shared cursor. Numbers and strings stay as text in
 * the tree and are converted only when a test asks for an integer or for bytes. The parser checks
 * little, so it expects well-formed input.
 */
#pragma once
// A small JSON reader for the published test-vector files. Numbers keep their
// text so that 64-bit values survive.
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/base/encoding.hpp"

namespace mls_json {

// kind tells which of the other members counts: text for numbers and strings, flag for booleans,
// items for arrays, fields for objects. The rest stay empty, and a default Value is null.
struct Value {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  std::string text;  // number or string
  bool flag = false;
  std::vector<Value> items;
  std::map<std::string, Value> fields;

  bool is_null() const { return kind == Null; }
  // An absent key gives a shared null value and inserts nothing, so lookups can be chained through
  // absent objects and work on a const tree.
  const Value& operator[](const std::string& k) const {
    static const Value none;
    auto it = fields.find(k);
    return it == fields.end() ? none : it->second;
  }
  // A field that is present but null counts as absent.
  bool has(const std::string& k) const { return fields.count(k) && !fields.at(k).is_null(); }
  // Converted straight from the text, so the full 64-bit range survives; going through a double
  // would lose digits above 2^53. Text that is no number makes stoull throw.
  std::uint64_t u64() const { return std::stoull(text); }
  korvan::Bytes bytes() const {
    korvan::Bytes out;
    // Two hex digits make one byte: "0aff" gives 0x0a and 0xff. Empty text gives no bytes.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
  }
};

class Parser {
 public:
  explicit Parser(std::string s) : s_(std::move(s)) {}
  // Reads one value at the cursor and leaves the cursor just behind it; the loops for objects and
  // arrays rely on that when they look for the next separator.
  Value parse() {
    ws();
    Value v;
    char c = s_[i_];
    if (c == '{') {
      v.kind = Value::Object;
      ++i_;
      ws();
      // The empty object is handled before the loop, which expects a key first.
      if (s_[i_] == '}') { ++i_; return v; }
      while (true) {
        ws();
        std::string k = str();
        ws();
        ++i_;  // ':'
        v.fields[k] = parse();
        ws();
        // Steps over the separator in either case: a comma leads to another round, a closing brace
        // ends the object.
        if (s_[i_++] == '}') break;
      }
    } else if (c == '[') {
      v.kind = Value::Array;
      ++i_;
      ws();
      if (s_[i_] == ']') { ++i_; return v; }
      while (true) {
        v.items.push_back(parse());
        ws();
        if (s_[i_++] == ']') break;
      }
    } else if (c == '"') {
      v.kind = Value::String;
      v.text = str();
    } else if (s_.compare(i_, 4, "null") == 0) {
      // kind is already Null by default, so only the cursor moves.
      i_ += 4;
    } else if (s_.compare(i_, 4, "true") == 0) {
      v.kind = Value::Bool;
      v.flag = true;
      i_ += 4;
    } else if (s_.compare(i_, 5, "false") == 0) {
      v.kind = Value::Bool;
      i_ += 5;
    } else {
      v.kind = Value::Number;
      while (i_ < s_.size() && (isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '-' || s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E' || s_[i_] == '+'))
        v.text += s_[i_++];
    }
    return v;
  }

 private:
  void ws() { while (i_ < s_.size() && isspace(static_cast<unsigned char>(s_[i_]))) ++i_; }
  // Expects the cursor on the opening quote and leaves it behind the closing one.
  std::string str() {
    std::string out;
    ++i_;
    while (s_[i_] != '"') {
      if (s_[i_] == '\\') ++i_;
      out += s_[i_++];
    }
    ++i_;
    return out;
  }
  std::string s_;
  std::size_t i_ = 0;
};

// Empty only when the file cannot be opened, which lets a caller tell an absent file from its
// contents.
inline std::optional<Value> load(const std::string& path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return Parser(ss.str()).parse();
}

// The shared vectors folder: beside the project root, or two levels up for worktrees.
inline std::string vectors_dir() {
  // The variable wins outright, without a look at the folder. Otherwise the first candidate
  // holding a README.md is taken, and if none does, the first path is returned anyway, so the
  // caller meets the failure when loading.
  const char* env = std::getenv("KORVAN_VECTORS_DIR");
  if (env) return env;
  const char* src = std::getenv("KORVAN_SOURCE_DIR");
  std::string root = src ? src : ".";
  for (std::string p : {root + "/../shared/vectors", root + "/../../shared/vectors"}) {
    if (std::ifstream(p + "/README.md")) return p;
  }
  return root + "/../shared/vectors";
}

}  // namespace mls_json
