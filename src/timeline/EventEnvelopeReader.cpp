#include "timeline/EventEnvelopeReader.h"

#include <cstddef>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "config/JsonText.h"

namespace EventEnvelope {
namespace {

using Json = nlohmann::json;

// Follows the parser's events with the depth of open arrays and objects,
// and keeps a value only where it belongs to the reduction: the document's
// kind (depth 0), the wrapper's kind (depth 1, after its key) and the
// wanted members (depth 2, within the wrapper's current object).
class EnvelopeHandler final : public nlohmann::json_sax<Json> {
public:
    explicit EnvelopeHandler(std::span<const std::string_view> members) : members_(members) {}

    bool null() override {
        return scalar([] { return Json(nullptr); });
    }
    bool boolean(bool value) override {
        return scalar([value] { return Json(value); });
    }
    bool number_integer(number_integer_t value) override {
        return scalar([value] { return Json(value); });
    }
    bool number_unsigned(number_unsigned_t value) override {
        return scalar([value] { return Json(value); });
    }
    bool number_float(number_float_t value, const string_t&) override {
        return scalar([value] { return Json(value); });
    }
    // Only a wanted member's string is copied; any other, however long,
    // stays in the parser's own buffer.
    bool string(string_t& value) override {
        return scalar([&value] { return Json(value); });
    }
    bool binary(binary_t&) override {
        return scalar([] { return Json(); });
    }

    bool start_object(std::size_t) override { return open(Json::value_t::object); }
    bool start_array(std::size_t) override { return open(Json::value_t::array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& key) override {
        if (depth_ == 1) {
            wrapperNext_ = key == kWrapperKey;
        } else if (depth_ == 2 && event_ != nullptr) {
            member_ = nullptr;
            for (const std::string_view& member : members_) {
                if (key == member) {
                    member_ = &member;
                    break;
                }
            }
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    Json& result() { return document_; }

private:
    // A value at the current depth: `make` builds it when it is kept.
    template <typename Make>
    bool scalar(Make make) {
        place(Json::value_t::null, make);
        return true;
    }

    // An array or object begins: placed as an empty one, then one level
    // deeper.
    bool open(Json::value_t kind) {
        place(kind, [kind] { return Json(kind); });
        ++depth_;
        // The same limit as parseJsonText's, which refuses such a text
        // before it is parsed.
        return depth_ <= ConfigurationObjects::kMaxJsonNestingDepth;
    }

    bool close() {
        --depth_;
        if (depth_ == 1) {
            // The wrapper's object, if it was that, has ended: no later
            // key at depth 2 is one of its members.
            event_ = nullptr;
        }
        return true;
    }

    // `container` is the kind of an array or object that begins, null for a
    // scalar.
    template <typename Make>
    void place(Json::value_t container, const Make& make) {
        if (depth_ == 0) {
            document_ = container == Json::value_t::object ? Json::object() : Json();
        } else if (depth_ == 1) {
            if (wrapperNext_ && document_.is_object()) {
                // A later occurrence replaces an earlier one, as in the
                // document.
                Json& wrapper = document_[std::string(kWrapperKey)];
                wrapper = container == Json::value_t::object ? Json::object() : Json();
                event_ = wrapper.is_object() ? &wrapper : nullptr;
            }
            wrapperNext_ = false;
        } else if (depth_ == 2) {
            if (event_ != nullptr && member_ != nullptr) {
                (*event_)[std::string(*member_)] = make();
            }
            member_ = nullptr;
        }
    }

    const std::span<const std::string_view> members_;
    Json document_;
    int depth_ = 0;
    // The next value at depth 1 is the wrapper's.
    bool wrapperNext_ = false;
    // The wrapper's object while the parser is inside it.
    Json* event_ = nullptr;
    // The wanted member whose value comes next at depth 2.
    const std::string_view* member_ = nullptr;
};

}  // namespace

bool read(std::string_view text, std::span<const std::string_view> members, nlohmann::json& out) noexcept {
    try {
        EnvelopeHandler handler(members);
        if (!Json::sax_parse(text.begin(), text.end(), &handler, Json::input_format_t::json, /*strict=*/true,
                             /*ignore_comments=*/false)) {
            return false;
        }
        out = std::move(handler.result());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace EventEnvelope
