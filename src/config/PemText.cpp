#include "config/PemText.h"

#include <exception>

namespace ConfigurationObjects {
namespace {

constexpr std::string_view kPemBegin = "-----BEGIN ";
constexpr std::string_view kPemEnd = "-----END ";
constexpr std::string_view kPemDashes = "-----";
constexpr std::string_view kPemPrivateKey = "PRIVATE KEY";

bool isPemCertificateLabel(std::string_view label) {
    return label == "CERTIFICATE" || label == "X509 CERTIFICATE" || label == "TRUSTED CERTIFICATE";
}

// The label of the boundary whose opening (`openingSize` characters) starts
// at `at`: the text up to the next dashes. False when no dashes follow.
bool pemLabelAt(std::string_view text, std::size_t at, std::size_t openingSize, std::string_view& label) {
    const std::size_t start = at + openingSize;
    const std::size_t end = text.find(kPemDashes, start);
    if (end == std::string_view::npos) {
        return false;
    }
    label = text.substr(start, end - start);
    return true;
}

// True when every boundary of kind `opening` in `text` is a certificate's.
bool onlyPemCertificateBoundaries(std::string_view text, std::string_view opening) {
    for (std::size_t at = text.find(opening); at != std::string_view::npos; at = text.find(opening, at + 1)) {
        std::string_view label;
        if (!pemLabelAt(text, at, opening.size(), label) || !isPemCertificateLabel(label)) {
            return false;
        }
    }
    return true;
}

// `line` without the white space OpenSSL allows at its end.
std::string_view trimmedPemLine(std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    return line;
}

// The label of a line that is a whole boundary of kind `opening`, or empty.
std::string_view pemBoundaryLabel(std::string_view line, std::string_view opening) {
    line = trimmedPemLine(line);
    if (line.size() < opening.size() + kPemDashes.size() || !line.starts_with(opening) || !line.ends_with(kPemDashes)) {
        return {};
    }
    return line.substr(opening.size(), line.size() - opening.size() - kPemDashes.size());
}

// Walks `text` line by line; a line's view excludes its '\n', `next` is
// where the following line starts.
struct PemLines {
    std::string_view text;
    std::string_view lineAt(std::size_t at, std::size_t& next) const {
        const std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) {
            next = text.size();
            return text.substr(at);
        }
        next = end + 1;
        return text.substr(at, end - at);
    }
};

}  // namespace

bool holdsPemPrivateKey(std::string_view text) noexcept {
    for (std::size_t at = text.find(kPemBegin); at != std::string_view::npos; at = text.find(kPemBegin, at + 1)) {
        std::string_view label;
        if (!pemLabelAt(text, at, kPemBegin.size(), label)) {
            return false;  // no dashes after this one: no later boundary closes either
        }
        if (label.ends_with(kPemPrivateKey)) {
            return true;
        }
    }
    return false;
}

std::string pemCertificatesOnly(std::string_view text) noexcept {
    try {
        if (onlyPemCertificateBoundaries(text, kPemBegin) && onlyPemCertificateBoundaries(text, kPemEnd)) {
            return std::string(text);
        }
        const PemLines lines{text};
        std::string kept;
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t next = 0;
            const std::string_view label = pemBoundaryLabel(lines.lineAt(at, next), kPemBegin);
            if (!isPemCertificateLabel(label)) {
                at = next;
                continue;
            }
            // The body holds no dashes: a line with them ends the block (its
            // END line) or spoils it (another boundary).
            std::size_t line = next;
            while (line < text.size()) {
                std::size_t after = 0;
                const std::string_view body = lines.lineAt(line, after);
                if (pemBoundaryLabel(body, kPemEnd) == label) {
                    kept.append(text.substr(at, after - at));
                    next = after;
                    break;
                }
                if (body.find(kPemDashes) != std::string_view::npos) {
                    break;
                }
                line = after;
            }
            at = next;
        }
        return kept;
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace ConfigurationObjects
