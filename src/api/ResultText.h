// The calling thread's result text: every export that returns text empties
// it, fills it and returns a pointer to its characters. The pointer stays
// valid until the next text-returning export on the same thread; hosts never
// free it.
#pragma once

#include <string>
#include <string_view>

namespace OndrixApi {

// The calling thread's text (thread-local storage).
std::string& resultText();

// Replaces the calling thread's text and returns its characters.
const char* setResultText(std::string_view text);

}  // namespace OndrixApi
