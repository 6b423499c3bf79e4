/*
 * Reuses one string per thread, so a new text overwrites the characters returned before.
 */
#include "api/ResultText.h"

namespace OndrixApi {

std::string& resultText() {
    thread_local std::string text;
    return text;
}

const char* setResultText(std::string_view text) {
    std::string& result = resultText();
    result.assign(text);
    return result.c_str();
}

}  // namespace OndrixApi
