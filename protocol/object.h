// PObject: the one dynamic value of the daemon. Every control order, reply, notification,
// server request and server reply is a tree of these, built and read with the operations
// below and carried on a channel by PStream (protocol/stream.h).
//
// A value is null, an array (std::vector<PObject>), a map (std::map<ustring, PObject>, keys in
// unsigned byte order of their UTF-8 text), an unsigned 64-bit integer, a string, or a binary
// region (binary_type: a region of a local file, never bytes in memory).
//
// Ownership: each PObject owns its value exclusively through `data` (null exactly for null);
// copies are deep, nothing is shared; a move hands the value over and leaves the source null.
// A new value is always built completely before the old one is freed, so assigning a value to
// itself or to one of its own members is safe, and a failed allocation (std::bad_alloc) leaves
// the target as it was.
//
// Reading a value as the wrong kind is not an error: the const accessors give 0, "", or a
// reference to a shared empty container or null value. The mutating accessors and the
// non-const key lookup turn the value into the asked-for kind instead.
// Read replies through a const reference: `reply["error"]["code"]` on a non-const object
// inserts a null "error" member, after which hasMember("error") is true.
//
// Thread-safety: none. One thread builds, reads or changes a tree at a time. The shared
// empty statics are built before any other static initialiser runs and only read afterwards,
// from any thread.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <type_traits>
#include <vector>

#include "ustring/ustring.h"

class PObject {
public:
    enum Kind {
        TYPE_NULL = 0,
        TYPE_ARRAY = 1,
        TYPE_MAP = 2,
        TYPE_INTEGER = 3,
        TYPE_STRING = 4,
        TYPE_BINARY = 5,
    };

    // A region of a local file. An empty path means there is no file; offset and length are
    // then not looked at by empty().
    struct binary_type {
        uint64_t offset;
        uint64_t length;
        ustring path;

        binary_type() : offset(0), length(0) {}
        binary_type(const binary_type& o) = default;
        ~binary_type() { clear(); }
        binary_type& operator=(const binary_type& o) {
            offset = o.offset;
            length = o.length;
            path = o.path;
            return *this;
        }
        void clear() {
            offset = 0;
            length = 0;
            path.clear();
        }
        bool empty() const { return path.empty(); }
    };

    typedef std::map<ustring, PObject> map;
    typedef std::vector<PObject> vector;

    // Shared read-only values handed out by the const accessors.
    static const binary_type empty_binary;
    static const map empty_map;
    static const vector empty_array;
    static const PObject empty_object;

    PObject() : type(TYPE_NULL), data(nullptr) {}
    PObject(const PObject& other);
    // Takes other's value; other is null afterwards.
    PObject(PObject&& other) noexcept : type(other.type), data(other.data) {
        other.type = TYPE_NULL;
        other.data = nullptr;
    }
    PObject(const char* s);
    PObject(const ustring& s);
    PObject(uint64_t n);
    ~PObject() { clear(); }

    // Kind tests.
    bool isNull() const { return data == nullptr; }
    bool isArray() const { return type == TYPE_ARRAY; }
    bool isMap() const { return type == TYPE_MAP; }
    bool isInteger() const { return type == TYPE_INTEGER; }
    bool isString() const { return type == TYPE_STRING; }
    bool isBinary() const { return type == TYPE_BINARY; }
    bool isContainer() const { return isArray() || isMap(); }
    bool isPrimitive() const { return isInteger() || isString() || isBinary(); }
    // Null, "", an empty container, or a binary without a path; an integer never is.
    bool isEmpty() const;
    // True only for a map holding key; never inserts.
    bool hasMember(const ustring& key) const;

    // Read-only accessors; a wrong kind gives the neutral result.
    const map& asMap() const;
    const vector& asArray() const;
    const binary_type& asBinary() const;
    // A string's text; an integer's low 32 bits in decimal (4294967297 reads "1"); else "".
    ustring asString() const;
    uint64_t asInteger() const { return asUInt64(); }
    uint64_t asUInt64() const;
    int64_t asInt64() const { return static_cast<int64_t>(asUInt64()); }
    uint32_t asUInt32() const { return static_cast<uint32_t>(asUInt64()); }
    int32_t asInt32() const { return static_cast<int32_t>(asUInt64()); }
    uint16_t asUInt16() const { return static_cast<uint16_t>(asUInt64()); }
    int16_t asInt16() const { return static_cast<int16_t>(asUInt64()); }
    uint8_t asUInt8() const { return static_cast<uint8_t>(asUInt64()); }
    int8_t asInt8() const { return static_cast<int8_t>(asUInt64()); }
    // An integer: any bit set; any other kind: !isEmpty() (so the string "0" is true).
    bool asBool() const;

    // The whole tree as text; integers with all 64 bits, strings unescaped.
    ustring toString() const;
    // toString with the value of every member named by IsSecretKey, at any depth, shown as
    // asterisks: the form for log lines of orders, requests and replies.
    ustring toMaskedString() const;
    // Whether a member of this name carries a login session, a password or a transfer
    // token ("session", "password", "proxy_password", "resume_token"; a leading "_" does
    // not count).
    static bool IsSecretKey(const ustring& key);

    // Mutating accessors: a value of another kind is freed and replaced by an empty one.
    map& asMap();
    vector& asArray();
    binary_type& asBinary();

    // Member and element lookup. The const forms never insert and give empty_object for a
    // missing member, an index past the end or a value of another kind. The non-const key
    // form makes the value a map and inserts a missing member as null. The non-const index
    // form reaches map members by position only; it throws std::out_of_range for every other
    // kind (arrays included) and for a position past the end.
    const PObject& operator[](const ustring& key) const;
    PObject& operator[](const ustring& key);
    const PObject& operator[](const char* key) const;
    PObject& operator[](const char* key);
    const PObject& operator[](size_t i) const;
    PObject& operator[](size_t i);

    // Assignment; each returns a const reference to this object.
    const PObject& operator=(const PObject& other);
    // Takes other's value (other is null afterwards); other may be a member of this value.
    const PObject& operator=(PObject&& other) noexcept;
    const PObject& operator=(const ustring& s);
    const PObject& operator=(const char* s);
    const PObject& operator=(uint64_t n);
    const PObject& operator=(uint32_t n);
    const PObject& operator=(int32_t n);  // sign-extended: -1 sets all 64 bits
    const PObject& operator=(bool b);     // the integer 1 or 0
    const PObject& operator=(const map& m);
    const PObject& operator=(const vector& v);
    const PObject& operator=(const binary_type& b);
    // The other integer types of this platform (long long, unsigned long long, int64_t, off_t,
    // time_t, short, ...) would be ambiguous among the overloads above; signed values are
    // sign-extended and unsigned ones zero-extended, as for int32_t and uint32_t.
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, uint64_t> &&
                 !std::same_as<T, uint32_t> && !std::same_as<T, int32_t> &&
                 !std::same_as<T, char>)
    const PObject& operator=(T n) {
        if constexpr (std::is_signed_v<T>) {
            return *this = static_cast<uint64_t>(static_cast<int64_t>(n));
        } else {
            return *this = static_cast<uint64_t>(n);
        }
    }

    void clear();
    void swap(PObject& other);
    void copy(const PObject& other);
    // Installs a copy of v with the kind of T; v may be this object's own value or a part of it.
    template <class T>
    void copy(const T& v);
    template <class T>
    int type_trait() const;

private:
    // The encoder reads strings in place, without the copy asString makes.
    friend class PStream;

    int type;    // a Kind value
    void* data;  // the value of the kind, owned; null exactly for TYPE_NULL
};

template <>
int PObject::type_trait<uint64_t>() const;
template <>
int PObject::type_trait<ustring>() const;
template <>
int PObject::type_trait<PObject::binary_type>() const;
template <>
int PObject::type_trait<PObject::map>() const;
template <>
int PObject::type_trait<PObject::vector>() const;

extern template void PObject::copy<uint64_t>(const uint64_t&);
extern template void PObject::copy<ustring>(const ustring&);
extern template void PObject::copy<PObject::binary_type>(const PObject::binary_type&);
extern template void PObject::copy<PObject::map>(const PObject::map&);
extern template void PObject::copy<PObject::vector>(const PObject::vector&);
