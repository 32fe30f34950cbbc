// ControlCall: one JSON request to the control surface of a test double (the fake platform, the
// gateway emulator) on 127.0.0.1, the way a test scripts it and reads back what it saw.
//
// Thread safety: may be called from any thread at once; each call uses a handle of its own.
#pragma once

#include <string>

#include "json/codec.h"

namespace vandrel::testing {

// Sends `body` as a JSON POST to `url` (a GET when `body` is null) and returns the decoded
// answer, or a null value when the exchange fails, takes longer than 10 seconds, answers with
// a status other than 200 or with a body that is not JSON.
json::Value ControlCall(const std::string& url, const std::string* body);

}  // namespace vandrel::testing
