// The record readers over any text: whatever reads writes out in a form that
// reads back to the same record (archive, floor plan, setup, AI settings,
// black-box line).
#include <cstdlib>
#include <string_view>

#include "korvan/server/records/ai.hpp"
#include "korvan/server/records/blackbox.hpp"
#include "korvan/server/records/floor.hpp"
#include "korvan/server/records/reports.hpp"
#include "korvan/server/records/setup.hpp"

using namespace korvan::server::records;

// Offers the same text to five record readers in turn; one that refuses it skips only its own
// block, so the later readers still run. Whatever is accepted gets written and read again, and a
// failed second read or a difference aborts, which libFuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto a = Archive::from_json_str(text)) {
    auto back = Archive::from_json_str(a->to_json_text());
    // Compares the two written texts, not the records: a second write must change nothing.
    if (!back || back->to_json_text() != a->to_json_text()) std::abort();
  }
  if (auto p = Plan::from_json(text)) {
    auto back = Plan::from_json(p->to_json_text());
    if (!back || !(*back == *p)) std::abort();
    // The JSON value has a reader of its own; here it only has to accept, while the setup below
    // must also compare equal.
    if (!Plan::from_content(p->to_json())) std::abort();
  }
  if (auto s = Setup::from_json_text(text)) {
    auto back = Setup::from_json_text(s->to_json_text());
    if (!back || !(*back == *s)) std::abort();
    auto answer = Setup::from_content(s->to_json());
    if (!answer || !(*answer == *s)) std::abort();
  }
  if (auto ai = AiSettings::from_json_str(text)) {
    auto back = AiSettings::from_json_str(ai->to_file_text());
    if (!back || !(*back == *ai)) std::abort();
  }
  if (auto e = Entry::from_json_slice(text)) {
    auto line = e->write_json();
    auto back = Entry::from_json_slice(line);
    // The first written line is the measure, not the input, whose own spelling need not survive.
    if (!back || back->write_json() != line) std::abort();
  }
  return 0;
}
