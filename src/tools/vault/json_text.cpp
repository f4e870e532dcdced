#include "tools/vault/json_text.h"

#include <vector>

namespace velmor::vault {

namespace {

// Builds the value from the parser's events with an explicit stack of the
// open objects and arrays, and stops at the depth bound.
class Builder : public nlohmann::json_sax<Json> {
public:
    bool null() override { return put(nullptr); }
    bool boolean(bool v) override { return put(v); }
    bool number_integer(number_integer_t v) override { return put(v); }
    bool number_unsigned(number_unsigned_t v) override { return put(v); }
    bool number_float(number_float_t v, const string_t&) override { return put(v); }
    bool string(string_t& v) override { return put(std::move(v)); }
    bool binary(binary_t&) override { return false; }  // not in JSON text

    bool start_object(std::size_t) override { return open(Json::object()); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        // The slot stays valid: its object grows again only after the value
        // is in place (a child that is open keeps its parent unchanged).
        slot_ = &(*open_.back())[k];
        return true;
    }

    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& e) override {
        position_ = position;
        overflow_ = e.id == 406;  // a number beyond the range of a double
        return false;
    }

    Json root;
    bool tooDeep = false;
    std::size_t position() const { return position_; }
    bool overflow() const { return overflow_; }

private:
    template <class V>
    Json* place(V&& v) {
        if (open_.empty()) {
            root = std::forward<V>(v);
            return &root;
        }
        Json* parent = open_.back();
        if (parent->is_array()) {
            parent->push_back(std::forward<V>(v));
            return &parent->back();
        }
        *slot_ = std::forward<V>(v);
        return slot_;
    }
    template <class V>
    bool put(V&& v) {
        place(std::forward<V>(v));
        return true;
    }
    bool open(Json&& empty) {
        if (open_.size() >= kMaxJsonDepth) {
            tooDeep = true;
            return false;
        }
        open_.push_back(place(std::move(empty)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    std::vector<Json*> open_;
    Json* slot_ = nullptr;
    std::size_t position_ = 0;
    bool overflow_ = false;
};

}  // namespace

Result<Json> DecodeJson(std::string_view text, std::string_view what) {
    Builder b;
    if (Json::sax_parse(text.begin(), text.end(), &b)) return {std::move(b.root), {}};
    if (b.tooDeep)
        return {{}, Errorf("%s: вложенность объектов и массивов глубже %d уровней", what,
                           static_cast<std::int64_t>(kMaxJsonDepth))};
    if (b.overflow())
        return {{}, Errorf("%s: число вне допустимого диапазона (на байте %d)", what,
                           static_cast<std::int64_t>(b.position()))};
    return {{}, Errorf("%s не является JSON (ошибка разбора на байте %d)", what,
                       static_cast<std::int64_t>(b.position()))};
}

}  // namespace velmor::vault
