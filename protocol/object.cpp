// PObject: see object.h.
#include "protocol/object.h"

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <utility>

// Built before every default-priority static initialiser of the program and destroyed after
// them, so other statics may read a reply at start-up or exit.
__attribute__((init_priority(101))) const PObject::binary_type PObject::empty_binary;
__attribute__((init_priority(101))) const PObject::map PObject::empty_map;
__attribute__((init_priority(101))) const PObject::vector PObject::empty_array;
__attribute__((init_priority(101))) const PObject PObject::empty_object;

namespace {

// A look-up key that reads the caller's NUL-terminated text in place: a member is found by a
// literal name without building (and freeing) a string for it. It claims no buffer (capacity
// 0), so its destructor frees nothing; it is only ever read, for as long as the text lives.
class BorrowedKey : public ustring {
public:
    explicit BorrowedKey(const char* text) {
        data = const_cast<char*>(text);
        data_len = std::strlen(text);
    }
    BorrowedKey(const BorrowedKey&) = delete;
    BorrowedKey& operator=(const BorrowedKey&) = delete;
};

}  // namespace

// A specialisation exists for each of the five owned kinds and the primary template has no body,
// so copy<T> with a sixth type fails at link time. The returned Kind has to name the same type
// that clear() casts back to, because data is a void pointer and carries no type of its own.
template <>
int PObject::type_trait<uint64_t>() const {
    return TYPE_INTEGER;
}
template <>
int PObject::type_trait<ustring>() const {
    return TYPE_STRING;
}
template <>
int PObject::type_trait<PObject::binary_type>() const {
    return TYPE_BINARY;
}
template <>
int PObject::type_trait<PObject::map>() const {
    return TYPE_MAP;
}
template <>
int PObject::type_trait<PObject::vector>() const {
    return TYPE_ARRAY;
}

// T selects the Kind through type_trait, so the value and its tag are installed together. The old
// value is freed by clear(), which also leaves the object null for the moment between the two
// steps.
template <class T>
void PObject::copy(const T& v) {
    T* fresh = new T(v);  // complete before the old value goes: v may live inside it
    clear();
    data = fresh;
    type = type_trait<T>();
}

// The header declares these instantiations extern, so the template body is compiled here only. A
// new kind needs a line here, one in the header, a type_trait specialisation, and a case in
// clear(), copy() and isEmpty().
template void PObject::copy<uint64_t>(const uint64_t&);
template void PObject::copy<ustring>(const ustring&);
template void PObject::copy<PObject::binary_type>(const PObject::binary_type&);
template void PObject::copy<PObject::map>(const PObject::map&);
template void PObject::copy<PObject::vector>(const PObject::vector&);

// The members start as null because copy() ends in clear(), which would otherwise delete an
// indeterminate pointer.
PObject::PObject(const PObject& other) : type(TYPE_NULL), data(nullptr) { copy(other); }
PObject::PObject(const char* s) : type(TYPE_STRING), data(new ustring(s)) {}
PObject::PObject(const ustring& s) : type(TYPE_NULL), data(nullptr) { copy(s); }
PObject::PObject(uint64_t n) : type(TYPE_NULL), data(nullptr) { copy(n); }

// Frees the value and leaves null. The members are reset before the delete, so the object already
// reads as null while its tree is being destroyed. Deleting an array or a map runs the destructor
// of each child, which comes back here, so the recursion goes as deep as the tree is nested.
void PObject::clear() {
    void* old = data;
    int kind = type;
    data = nullptr;
    type = TYPE_NULL;
    // Each case restores the real type: deleting through the void pointer would run no destructor
    // and leak the children or the text.
    switch (kind) {
        case TYPE_ARRAY: delete static_cast<vector*>(old); break;
        case TYPE_MAP: delete static_cast<map*>(old); break;
        case TYPE_INTEGER: delete static_cast<uint64_t*>(old); break;
        case TYPE_STRING: delete static_cast<ustring*>(old); break;
        case TYPE_BINARY: delete static_cast<binary_type*>(old); break;
        default: break;
    }
}

// Exchanges tag and pointer only. Nothing is allocated and no element is touched, so the noexcept
// move assignment can rely on it.
void PObject::swap(PObject& other) {
    std::swap(type, other.type);
    std::swap(data, other.data);
}

// Picks the typed copy by other's tag. For containers the element copies go through the PObject
// copy constructor and so back here, which is what makes the copy deep.
void PObject::copy(const PObject& other) {
    switch (other.type) {
        case TYPE_ARRAY: copy(*static_cast<const vector*>(other.data)); break;
        case TYPE_MAP: copy(*static_cast<const map*>(other.data)); break;
        case TYPE_INTEGER: copy(*static_cast<const uint64_t*>(other.data)); break;
        case TYPE_STRING: copy(*static_cast<const ustring*>(other.data)); break;
        case TYPE_BINARY: copy(*static_cast<const binary_type*>(other.data)); break;
        default:
            // The source is null. It may be a null member of this value and be freed by clear(),
            // which is harmless since its tag was read before and nothing looks at it afterwards.
            if (&other != this) clear();
            break;
    }
}

bool PObject::isEmpty() const {
    switch (type) {
        case TYPE_ARRAY: return static_cast<const vector*>(data)->empty();
        case TYPE_MAP: return static_cast<const map*>(data)->empty();
        case TYPE_INTEGER: return false;
        case TYPE_STRING: return static_cast<const ustring*>(data)->empty();
        case TYPE_BINARY: return static_cast<const binary_type*>(data)->empty();
        default: return true;
    }
}

// A member whose value is null counts as present, so this tells a null member from a missing one,
// which the const operator[] cannot.
bool PObject::hasMember(const ustring& key) const {
    if (!isMap()) return false;
    const map& m = *static_cast<const map*>(data);
    return m.find(key) != m.end();
}

// The reference points into this value and ends with it: assigning to the object or clearing it
// leaves the reference dangling. Only the fallback outlives the object.
const PObject::map& PObject::asMap() const {
    return isMap() ? *static_cast<const map*>(data) : empty_map;
}

const PObject::vector& PObject::asArray() const {
    return isArray() ? *static_cast<const vector*>(data) : empty_array;
}

const PObject::binary_type& PObject::asBinary() const {
    return isBinary() ? *static_cast<const binary_type*>(data) : empty_binary;
}

// Returns an own copy of the text. For the integer 4294967303 (2^32 + 7) this gives "7", while
// toString prints all digits, so the two are not interchangeable for large numbers.
ustring PObject::asString() const {
    if (isString()) return *static_cast<const ustring*>(data);
    if (isInteger()) {
        // Only the low 32 bits: order keys above 2^32 read back wrong, as callers expect.
        return ustring(std::to_string(static_cast<uint32_t>(asUInt64())));
    }
    return ustring();
}

uint64_t PObject::asUInt64() const {
    return isInteger() ? *static_cast<const uint64_t*>(data) : 0;
}

bool PObject::asBool() const {
    if (isInteger()) return asUInt64() != 0;
    return !isEmpty();
}

namespace {

// Writes one value and calls itself for members and elements, handing mask down unchanged. Map
// members come out in key order, so equal trees give equal text. A quote inside a string is
// written as it is, so the result cannot be parsed back reliably.
void Print(std::ostringstream& out, const PObject& v, bool mask) {
    if (v.isString()) {
        out << '"' << v.asString() << '"';
    } else if (v.isInteger()) {
        out << v.asUInt64();
    } else if (v.isBinary()) {
        const PObject::binary_type& b = v.asBinary();
        out << "{offset: " << b.offset << ", length: " << b.length << ", path: \"" << b.path
            << "\"}";
    } else if (v.isMap()) {
        out << '{';
        bool first = true;
        for (const auto& [key, member] : v.asMap()) {
            if (!first) out << ", ";
            first = false;
            out << '"' << key << "\": ";
            // A null secret still prints as null, so a log shows that it was not set. A map or
            // array under a secret name is hidden whole, since the recursion is not entered for
            // it.
            if (mask && !member.isNull() && PObject::IsSecretKey(key)) {
                out << "\"********\"";
            } else {
                Print(out, member, mask);
            }
        }
        out << '}';
    } else if (v.isArray()) {
        out << '[';
        bool first = true;
        for (const PObject& element : v.asArray()) {
            if (!first) out << ", ";
            first = false;
            // Elements have no name to test: a plain string in an array prints in full, while maps
            // inside the array still get their own members masked.
            Print(out, element, mask);
        }
        out << ']';
    } else {
        out << "null";
    }
}

}  // namespace

ustring PObject::toString() const {
    std::ostringstream out;
    Print(out, *this, false);
    return ustring(out.str());
}

ustring PObject::toMaskedString() const {
    std::ostringstream out;
    Print(out, *this, true);
    return ustring(out.str());
}

// The comparison is exact and case-sensitive, and one underscore at most is skipped: "_session"
// matches, "__session" and "Session" do not. A new secret member has to be added to kSecret to be
// masked in logs.
bool PObject::IsSecretKey(const ustring& key) {
    const char* k = key.c_str_utf8();
    if (*k == '_') ++k;
    static const char* const kSecret[] = {"session", "password", "proxy_password", "resume_token"};
    for (const char* s : kSecret) {
        if (strcmp(k, s) == 0) return true;
    }
    return false;
}

// A null value becomes an empty map here, which lets a chain such as v["a"]["b"] = 1 build its
// nested maps on the way.
PObject::map& PObject::asMap() {
    if (!isMap()) copy(empty_map);
    return *static_cast<map*>(data);
}

PObject::vector& PObject::asArray() {
    if (!isArray()) copy(empty_array);
    return *static_cast<vector*>(data);
}

PObject::binary_type& PObject::asBinary() {
    if (!isBinary()) copy(empty_binary);
    return *static_cast<binary_type*>(data);
}

// A miss returns the shared null value, so look-ups can be chained: with no "error" member,
// v["error"]["code"].asUInt64() is 0.
const PObject& PObject::operator[](const ustring& key) const {
    if (!isMap()) return empty_object;
    const map& m = *static_cast<const map*>(data);
    auto it = m.find(key);
    return it == m.end() ? empty_object : it->second;
}

const PObject& PObject::operator[](const char* key) const {
    // The borrowed key lasts until the end of this expression; the result refers to the map or to
    // the shared null, not to the key.
    return (*this)[BorrowedKey(key)];
}

PObject& PObject::operator[](const ustring& key) {
    return asMap()[key];
}

// A hit allocates nothing. A miss searches the map twice, once to find out and once to insert.
PObject& PObject::operator[](const char* key) {
    map& m = asMap();
    auto it = m.find(BorrowedKey(key));
    if (it != m.end()) return it->second;
    return m.try_emplace(ustring(key)).first->second;  // the key text is built only for a new member
}

const PObject& PObject::operator[](size_t i) const {
    if (isArray()) {
        const vector& a = *static_cast<const vector*>(data);
        return i < a.size() ? a[i] : empty_object;
    }
    if (isMap()) {
        const map& m = *static_cast<const map*>(data);
        if (i >= m.size()) return empty_object;
        auto it = m.begin();
        // Map iterators only step, so reaching position i takes i steps and a loop over all
        // positions is quadratic. Positions follow key order and shift when a smaller key is
        // inserted.
        std::advance(it, i);
        return it->second;
    }
    return empty_object;
}

// For array elements use asArray()[i]; an array falls through to the throw below.
PObject& PObject::operator[](size_t i) {
    if (isMap()) {
        map& m = *static_cast<map*>(data);
        if (i < m.size()) {
            auto it = m.begin();
            std::advance(it, i);
            return it->second;
        }
    }
    throw std::out_of_range("out_of_range: PObject::operator[]");
}

const PObject& PObject::operator=(const PObject& other) {
    copy(other);
    return *this;
}

const PObject& PObject::operator=(PObject&& other) noexcept {
    if (&other != this) {
        // other may live inside this value: take it out before the old value goes.
        PObject taken(std::move(other));
        // taken now holds the old value and frees it on return. If other was a member of that
        // value, it is already null and goes with it.
        swap(taken);
    }
    return *this;
}

const PObject& PObject::operator=(const ustring& s) {
    copy(s);
    return *this;
}

const PObject& PObject::operator=(const char* s) {
    ustring* fresh = new ustring(s);  // s may point into the old value
    clear();
    data = fresh;
    type = TYPE_STRING;
    return *this;
}

const PObject& PObject::operator=(uint64_t n) {
    copy(n);
    return *this;
}

const PObject& PObject::operator=(uint32_t n) {
    return *this = static_cast<uint64_t>(n);
}

// For -2 the stored integer is 18446744073709551614: toString prints that number, while asInt64
// and asInt32 give -2 again.
const PObject& PObject::operator=(int32_t n) {
    return *this = static_cast<uint64_t>(static_cast<int64_t>(n));
}

// There is no boolean kind, so true is stored, printed and read back as the integer 1.
const PObject& PObject::operator=(bool b) {
    return *this = static_cast<uint64_t>(b ? 1 : 0);
}

const PObject& PObject::operator=(const map& m) {
    copy(m);
    return *this;
}

const PObject& PObject::operator=(const vector& v) {
    copy(v);
    return *this;
}

const PObject& PObject::operator=(const binary_type& b) {
    copy(b);
    return *this;
}
