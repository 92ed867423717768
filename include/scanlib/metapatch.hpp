// The header override: reads a stream's header packets from `in` (which
// stands at the header start FF FF FF FF 00 00 01 00), verifies and replaces
// them as the JSON `override_text` says and writes the new header, followed by
// the bytes it took from `in` beyond the header, to `out`. Throws on failure.
//
// The buffered reading of `scanlib::basic_rconnection` calls it re-entrantly
// when it meets a header start while an override text is set. It is defined
// in scanlib/src/metapatch.cpp; a build that lacks the header override refuses
// every override text there with a runtime_error.
#pragma once

#include <memory>
#include <string>

namespace scanlib {
class basic_rconnection;
class basic_wconnection;
} // namespace scanlib

void metapatch(std::shared_ptr<scanlib::basic_rconnection> in,
               std::shared_ptr<scanlib::basic_wconnection> out,
               const std::string& override_text);
