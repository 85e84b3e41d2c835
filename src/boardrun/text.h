// A growable byte string and a growable list for boardrun.  boardrun builds
// wherever boardtest builds, also for the board, where no C++ run-time
// library is linked (no exceptions, no operator new): so these live on
// malloc, and an allocation that fails ends the program with a message.
#ifndef BOARDRUN_TEXT_H
#define BOARDRUN_TEXT_H

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <utility>

namespace boardrun {

[[noreturn]] inline void out_of_memory()
{
    std::fputs("boardrun: out of memory\n", stderr);
    std::exit(2);
}

inline void* grow(void* p, size_t bytes)
{
    void* q = std::realloc(p, bytes ? bytes : 1);
    if (!q)
        out_of_memory();
    return q;
}

// Bytes (NULs allowed) with a terminating NUL kept after them.
class Str {
public:
    static constexpr size_t npos = static_cast<size_t>(-1);

    Str() = default;
    Str(const char* s) { append(s, s ? std::strlen(s) : 0); }
    Str(const char* s, size_t n) { append(s, n); }
    Str(size_t n, char c)
    {
        if (n > static_cast<size_t>(-1) / 4)
            out_of_memory();
        reserve(n);
        std::memset(data_, c, n);
        len_ = n;
        data_[len_] = '\0';
    }
    Str(const Str& o) { append(o.data_, o.len_); }
    Str(Str&& o) noexcept : data_(o.data_), len_(o.len_), cap_(o.cap_)
    {
        o.data_ = nullptr;
        o.len_ = o.cap_ = 0;
    }
    Str& operator=(const Str& o)
    {
        if (this != &o) {
            len_ = 0;
            append(o.data_, o.len_);
        }
        return *this;
    }
    Str& operator=(Str&& o) noexcept
    {
        std::swap(data_, o.data_);
        std::swap(len_, o.len_);
        std::swap(cap_, o.cap_);
        return *this;
    }
    ~Str() { std::free(data_); }

    size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }
    const char* c_str() const { return data_ ? data_ : ""; }
    const char* data() const { return c_str(); }
    char operator[](size_t i) const { return data_[i]; }
    char back() const { return data_[len_ - 1]; }
    void pop_back()
    {
        if (len_)
            data_[--len_] = '\0';
    }
    void clear()
    {
        len_ = 0;
        if (data_)
            data_[0] = '\0';
    }

    void reserve(size_t n)
    {
        if (n + 1 <= cap_)
            return;
        size_t c = cap_ ? cap_ : 32;
        while (c < n + 1)
            c *= 2;
        data_ = static_cast<char*>(grow(data_, c));
        cap_ = c;
    }
    Str& append(const char* s, size_t n)
    {
        // Both bounds, so that the compiler too sees n below any object's size.
        constexpr size_t most = static_cast<size_t>(-1) / 4;
        if (len_ > most || n > most - len_)
            out_of_memory();
        reserve(len_ + n);
        if (n)
            std::memmove(data_ + len_, s, n);
        len_ += n;
        data_[len_] = '\0';
        return *this;
    }
    Str& operator+=(const Str& s) { return append(s.data_ ? s.data_ : "", s.len_); }
    Str& operator+=(const char* s) { return append(s, std::strlen(s)); }
    Str& operator+=(char c) { return append(&c, 1); }

    size_t find(char c, size_t from = 0) const
    {
        for (size_t i = from; i < len_; ++i)
            if (data_[i] == c)
                return i;
        return npos;
    }
    size_t find(const Str& s, size_t from = 0) const { return find(s.c_str(), from, s.len_); }
    size_t find(const char* s, size_t from = 0) const { return find(s, from, std::strlen(s)); }
    size_t find(const char* s, size_t from, size_t n) const
    {
        if (n > len_)
            return npos;
        for (size_t i = from; i + n <= len_; ++i)
            if (std::memcmp(data_ + i, s, n) == 0)
                return i;
        return npos;
    }
    size_t rfind(char c) const
    {
        for (size_t i = len_; i-- > 0;)
            if (data_[i] == c)
                return i;
        return npos;
    }
    bool starts_with(const char* s) const
    {
        size_t n = std::strlen(s);
        return n <= len_ && std::memcmp(data_, s, n) == 0;
    }
    Str substr(size_t pos, size_t n = npos) const
    {
        if (pos > len_)
            pos = len_;
        if (n > len_ - pos)
            n = len_ - pos;
        return Str(c_str() + pos, n);
    }
    void erase(size_t pos)
    {
        if (pos < len_) {
            len_ = pos;
            data_[len_] = '\0';
        }
    }

    friend bool operator==(const Str& a, const Str& b)
    {
        return a.len_ == b.len_ && std::memcmp(a.c_str(), b.c_str(), a.len_) == 0;
    }
    friend bool operator==(const Str& a, const char* b)
    {
        return a.len_ == std::strlen(b) && std::memcmp(a.c_str(), b, a.len_) == 0;
    }
    friend bool operator!=(const Str& a, const Str& b) { return !(a == b); }
    friend bool operator!=(const Str& a, const char* b) { return !(a == b); }
    friend Str operator+(Str a, const Str& b) { return std::move(a += b); }
    friend Str operator+(Str a, const char* b) { return std::move(a += b); }
    friend Str operator+(const char* a, const Str& b) { return Str(a) += b; }
    friend Str operator+(Str a, char b) { return std::move(a += b); }

private:
    char* data_ = nullptr;
    size_t len_ = 0;
    size_t cap_ = 0;
};

// printf into a Str.
Str format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Length of the well-formed UTF-8 sequence at s[i] (2 to 4 bytes) and its
// code point; 0 when the bytes there are not one.
size_t utf8_at(const Str& s, size_t i, unsigned& cp);

// Escapes a text byte by byte.  An ASCII byte becomes what `ascii` gives
// for it, or stays as it is when that is null, except a control byte (C0,
// DEL), which becomes \xNN.  A well-formed UTF-8 character stays when
// `keep` says so, else becomes \uNNNN (`as_code_point`) or its bytes \xNN.
// Any other byte becomes \xNN.
Str escape_text(const Str& s, const char* (*ascii)(unsigned char c, const void* context), const void* context,
                bool (*keep)(unsigned cp), bool as_code_point);

// A text as it may go to a terminal or into a one-line message: control
// bytes (C0, DEL, C1) and bytes that are not UTF-8 as \xNN (C1 as \u00NN),
// so no byte from a test, a plan or a board id can drive the terminal.
// Tabs stay.
Str printable(const Str& text);

// At most about `max` bytes of a one-line text: a longer one keeps its
// start and its end around " [...] ", cut on UTF-8 boundaries.
Str clipped(const Str& text, size_t max);

// Now, in UTC, ISO 8601: "2026-12-17T04:30:00Z".
Str utc_now();

// A time in seconds as the reports show it: "12.3 s", "0.25 s", "60 s".
Str format_seconds(double s);

// A growable array of T.
template <class T>
class List {
public:
    List() = default;
    List(std::initializer_list<T> items)
    {
        for (const T& x : items)
            push_back(x);
    }
    List(const List& o) { *this = o; }
    List(List&& o) noexcept : items_(o.items_), len_(o.len_), cap_(o.cap_)
    {
        o.items_ = nullptr;
        o.len_ = o.cap_ = 0;
    }
    List& operator=(const List& o)
    {
        if (this != &o) {
            clear();
            for (const T& x : o)
                push_back(x);
        }
        return *this;
    }
    ~List()
    {
        clear();
        std::free(items_);
    }
    void push_back(const T& x)
    {
        if (len_ == cap_) {
            size_t c = cap_ ? cap_ * 2 : 8;
            T* fresh = static_cast<T*>(grow(nullptr, c * sizeof(T)));
            for (size_t i = 0; i < len_; ++i) {
                new (fresh + i) T(std::move(items_[i]));
                items_[i].~T();
            }
            std::free(items_);
            items_ = fresh;
            cap_ = c;
        }
        new (items_ + len_++) T(x);
    }
    void clear() { resize(0); }
    // Drops the items from `n` on.
    void resize(size_t n)
    {
        for (size_t i = n; i < len_; ++i)
            items_[i].~T();
        if (n < len_)
            len_ = n;
    }
    size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }
    T& operator[](size_t i) { return items_[i]; }
    const T& operator[](size_t i) const { return items_[i]; }
    T* begin() { return items_; }
    T* end() { return items_ + len_; }
    const T* begin() const { return items_; }
    const T* end() const { return items_ + len_; }

private:
    T* items_ = nullptr;
    size_t len_ = 0, cap_ = 0;
};

} // namespace boardrun

#endif
