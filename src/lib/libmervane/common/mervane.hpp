/*
 * mervane.hpp - C++ interface of libmervane (header-only, C++17).
 *
 * A thin layer over the C functions of mervane.h: it adds no symbol to the
 * library and links with -lmervane alone.
 *
 *  - mervane::store owns a handle opened from the location file (the
 *    library opens no other store); it is move-only and closes the handle
 *    in its destructor.
 *  - mervane::read_lock and mervane::write_lock are scoped guards: they
 *    lock in the constructor, unlock in the destructor, and tell why a lock
 *    failed.  Changes not committed are dropped at the unlock.  Besides the
 *    wait of cfg_lock they can fail at once when another process holds the
 *    lock, or the lock daemon would queue the request (std::try_to_lock,
 *    try_lock()), or wait at most a time (write_lock(s, 2s)); see "Waiting
 *    for the lock" below.
 *  - Lookups return std::optional<std::string>, sized by the wrapper and
 *    never cut short; changes return std::error_code in the generic (errno)
 *    category, empty on success.  A failure for which the library gives no
 *    errno is reported as EINVAL.
 *  - store::entries(tag) lists the entries of a tag in one walk of the
 *    section.
 *  - Nothing throws but the constructor store(), which has no other way to
 *    fail (std::system_error); store::open() is its non-throwing form.
 *    Members that build strings report std::errc::not_enough_memory
 *    instead of throwing std::bad_alloc.
 *
 * The C library's rules hold: one thread at a time per process; the read
 * lock for lookups, the write lock for changes and commits (a declaration
 * and the entries after it under one lock are committed together).  The
 * store's handle carries the hint CFG_HINT_CONTINUE (the entry walk
 * continues from line to line with it); every other member starts at the
 * section's first line, as without the hint.
 */
#ifndef MERVANE_HPP
#define MERVANE_HPP

#if !defined(__cplusplus) || __cplusplus < 201703L
#error "mervane.hpp needs C++17 or later (compile with -std=c++17); C callers include mervane.h"
#endif

#include <mervane.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace mervane {

// The two sections of entries.
enum class section : int { c = CFG_SECTION_C, p = CFG_SECTION_P };

// One entry of a tag: the key that addresses it (tag.setN), its number N,
// the values text as stored (after the ':' of its tag, leading space
// included) and its fields in declaration order ("-" read as "").  In the P
// section lookups address only set1 by key (tag.setN above 1 names a field),
// so there the key of a later entry is for reference only.
struct entry {
    std::string key;
    std::size_t number = 0;
    std::string values;
    std::vector<std::string> fields;
};

// One name=value; pair of an option list.
struct option {
    std::string name;
    std::string value;
};

// Who holds the store's lock.
struct lock_holder {
    bool write = false; // the write lock, else a read lock
    pid_t pid = 0;
};

// The library's message of the last failure that set one ("" if none).
// Opening, committing, declaring and changing the location set messages
// (libmervane(3), DIAGNOSTICS); lookups, changes of entries and options
// never do.  The library never clears it, so it may be older than the
// failure at hand: read it right after a call that sets one has failed.
inline std::string last_message() {
    int severity = 0;
    const char *text = cfg_error(&severity);
    try {
        return severity != 0 && text != nullptr ? std::string(text) : std::string();
    } catch (const std::bad_alloc &) {
        return {};
    }
}

namespace detail {

inline std::error_code errno_code(int fallback = EINVAL) noexcept {
    return std::error_code(errno != 0 ? errno : fallback, std::generic_category());
}

inline std::error_code code_of(int value) noexcept {
    return std::error_code(value, std::generic_category());
}

// A NUL-terminated copy of a text for the C interface; false when the text
// holds a NUL, which the C side would take as its end.
inline bool c_text(std::string_view text, std::string &out) {
    if (text.find('\0') != std::string_view::npos)
        return false;
    out.assign(text.data(), text.size());
    return true;
}

// A line holds at most 1023 characters, so no value the library hands out
// is longer: a buffer of this size is never filled.
constexpr std::size_t first_buffer_size = 1024;
constexpr std::size_t max_buffer_size = std::size_t{1} << 24;

// Runs a copy-out lookup `lookup(buf, len) -> int` into a buffer that grows
// until the value leaves room for a NUL.  The C lookups copy in the manner
// of strncpy, with no terminator when the value fills the buffer, so a full
// buffer may hold a cut value: the lookup is made again with twice the room
// (after `restart()`, which puts the walk back where the first try began).
template <class Lookup, class Restart>
std::optional<std::string> read_value(Lookup lookup, Restart restart, std::error_code &ec,
                                      std::size_t size = first_buffer_size) noexcept {
    try {
        std::string buf;
        for (; size <= max_buffer_size; size *= 2) {
            buf.assign(size, '\0');
            restart();
            errno = 0;
            if (lookup(buf.data(), static_cast<int>(size)) < 0) {
                ec = errno_code(ESRCH);
                return std::nullopt;
            }
            if (buf[size - 1] == '\0') {
                buf.resize(std::strlen(buf.c_str()));
                ec.clear();
                return buf;
            }
        }
        ec = code_of(EOVERFLOW);
    } catch (const std::bad_alloc &) {
        ec = code_of(ENOMEM);
    }
    return std::nullopt;
}

// Splits a values text at spaces, empty pieces skipped; "-" is an empty
// field.
inline std::vector<std::string> split_fields(std::string_view values) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (at < values.size()) {
        const std::size_t begin = values.find_first_not_of(' ', at);
        if (begin == std::string_view::npos)
            break;
        std::size_t end = values.find(' ', begin);
        if (end == std::string_view::npos)
            end = values.size();
        const std::string_view token = values.substr(begin, end - begin);
        fields.emplace_back(token == "-" ? std::string_view() : token);
        at = end;
    }
    return fields;
}

// Whether a key of put() names one field, as the library reads keys: up to
// three pieces between dots (empty ones skipped), tag.setN.field in the C
// section; in the P section a second piece other than "set" is a field of
// the first entry, and "set" takes the field from the third piece.
inline bool names_field(std::string_view key, section sec) noexcept {
    std::string_view pieces[3];
    std::size_t n = 0;
    for (std::size_t at = 0; at < key.size() && n < 3;) {
        if (key[at] == '.') {
            ++at;
            continue;
        }
        const std::size_t end = std::min(key.find('.', at), key.size());
        pieces[n++] = key.substr(at, end - at);
        at = end;
    }
    if (sec == section::c)
        return n == 3;
    return n == 3 || (n == 2 && pieces[1] != "set");
}

class guard_base;

} // namespace detail

class store {
  public:
    // Opens the store that the location file names.  Throws
    // std::system_error (the errno of the failure, and the library's
    // message in what()) when it cannot be opened: the only member that
    // throws.
    store() : handle_(open_handle()) {
        if (handle_ == nullptr) {
            const std::error_code ec = detail::errno_code(ENOENT);
            throw std::system_error(ec, last_message());
        }
    }

    // The non-throwing open: a store that is not open (is_open() false)
    // and ec set on failure.
    static store open(std::error_code &ec) noexcept {
        store s(open_handle(), adopt_tag{});
        if (s.handle_ == nullptr)
            ec = detail::errno_code(ENOENT);
        else
            ec.clear();
        return s;
    }

    store(const store &) = delete;
    store &operator=(const store &) = delete;
    store(store &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {
        take_guard(other);
    }
    store &operator=(store &&other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, nullptr);
            take_guard(other);
        }
        return *this;
    }
    // Closes the handle, releasing a lock still held (without committing).
    ~store() { close(); }

    bool is_open() const noexcept { return handle_ != nullptr; }
    explicit operator bool() const noexcept { return is_open(); }
    // The C handle, for the calls this class does not wrap.  It carries
    // CFG_HINT_CONTINUE (see the top of this file).
    cfg_handle *native_handle() const noexcept { return handle_; }

    // Closes the handle now (the destructor's work); a guard of the store
    // then holds nothing.
    void close() noexcept;

    // Binds the store to a cluster node: it sees, counts and stamps only
    // that node's entries.  unbind_node() undoes it.
    std::error_code bind_node(std::string_view node) noexcept {
        if (handle_ == nullptr)
            return detail::code_of(EBADF);
        try {
            std::string text;
            if (!detail::c_text(node, text))
                return detail::code_of(EINVAL);
            cfg_resource(handle_, text.c_str());
        } catch (const std::bad_alloc &) {
            return detail::code_of(ENOMEM);
        }
        return {};
    }
    void unbind_node() noexcept {
        if (handle_ != nullptr)
            cfg_resource(handle_, nullptr);
    }

    // The value of tag.setN (the values text) or tag.setN.field (the
    // field, "" for an empty one); in the P section also tag.field.
    // std::nullopt when nothing matches (ESRCH), without the read lock
    // (EPERM) or for a key the library refuses (EINVAL).
    std::optional<std::string> get(std::string_view key, section sec,
                                   std::error_code &ec) noexcept {
        return lookup(key, sec, ec, detail::first_buffer_size);
    }
    std::optional<std::string> get(std::string_view key, section sec = section::c) noexcept {
        std::error_code ec;
        return get(key, sec, ec);
    }

    // Changes entries by the form of the key: tag adds an entry with the
    // values in field order; tag.setN replaces that set (C section);
    // tag.setN.field changes one field (in the P section tag.field, which
    // creates the entry when there is none).  A field's value is one word:
    // one holding a space is refused (invalid_argument), as it would spread
    // over the fields after it.  Needs the write lock.
    std::error_code put(std::string_view key, std::string_view value,
                        section sec = section::c) noexcept {
        return call_put(key, &value, sec);
    }
    // Adds an entry of `tag` with the values in field order and returns its
    // key, tag.setN, the number that entries(tag) gives it: "" when the
    // store does not see the new entry (bound to a node, it added one of
    // another node), std::nullopt with ec set when the add failed (as
    // put(tag, values) fails).  Costs two walks of the section's lines,
    // one before the add and one after, as entries() walks it.
    std::optional<std::string> add(std::string_view tag, std::string_view values, section sec,
                                   std::error_code &ec) noexcept;
    std::optional<std::string> add(std::string_view tag, std::string_view values,
                                   section sec = section::c) noexcept {
        std::error_code ec;
        return add(tag, values, sec, ec);
    }
    // Deletes the set tag.setN of the C section.
    std::error_code remove(std::string_view key) noexcept {
        return call_put(key, nullptr, section::c);
    }

    // The name=value; pairs of a field, in order (empty for an empty
    // field).  std::nullopt when the field is not found or without the
    // read lock.
    std::optional<std::vector<option>> options(std::string_view key, section sec,
                                               std::error_code &ec) noexcept;
    std::optional<std::vector<option>> options(std::string_view key,
                                               section sec = section::c) noexcept {
        std::error_code ec;
        return options(key, sec, ec);
    }
    // Appends name=value; to a field; the library refuses a name or value
    // that holds a space.
    std::error_code add_option(std::string_view key, std::string_view name, std::string_view value,
                               section sec = section::c) noexcept;

    // Declares a tag and its fields, "tag.field1.field2...".  Entries of
    // it may follow under the same lock: one commit stores them together.
    std::error_code declare(std::string_view spec, section sec = section::c) noexcept {
        if (handle_ == nullptr)
            return detail::code_of(EBADF);
        try {
            std::string text;
            if (!detail::c_text(spec, text))
                return detail::code_of(EINVAL);
            errno = 0;
            if (cfg_update_parser_config(handle_, text.c_str(), static_cast<int>(sec)) != 1)
                return detail::errno_code();
        } catch (const std::bad_alloc &) {
            return detail::code_of(ENOMEM);
        }
        return {};
    }

    // Writes the changes to the store; the write lock stays held.
    std::error_code commit() noexcept {
        if (handle_ == nullptr)
            return detail::code_of(EBADF);
        errno = 0;
        return cfg_commit(handle_) == 1 ? std::error_code() : detail::errno_code(EIO);
    }

    // The entries of a tag that the store sees, in order: one walk of the
    // section however many there are, each entry the one that a lookup of
    // tag.set1 continuing after the previous one finds.  A key's tag
    // matches every tag it begins (dev also lists the entries of device).
    // In the P section of a store bound to a node, the walk ends at an
    // entry of another node that comes before one of the store's node (the
    // P lookup rules, by which tag.set1 then fails too).  Empty with ec set
    // without the read lock.
    std::vector<entry> entries(std::string_view tag, section sec, std::error_code &ec) noexcept;
    std::vector<entry> entries(std::string_view tag, section sec = section::c) noexcept {
        std::error_code ec;
        return entries(tag, sec, ec);
    }

    // Who holds the lock: this store (with this process's id) or another
    // process; std::nullopt when nobody does or the question failed.
    std::optional<lock_holder> holder() noexcept {
        if (handle_ == nullptr)
            return std::nullopt;
        int mode = -1;
        pid_t pid = 0;
        if (cfg_get_lock(handle_, &mode, &pid) != 1)
            return std::nullopt;
        return lock_holder{mode == CFG_LOCK_WRITE, pid};
    }

  private:
    friend class detail::guard_base;
    struct adopt_tag {};
    store(cfg_handle *h, adopt_tag) noexcept : handle_(h) {}

    // The lookup behind get(): rewinds the section before each try, as a
    // lookup of a handle without the hint does.
    std::optional<std::string> lookup(std::string_view key, section sec, std::error_code &ec,
                                      std::size_t first_size) noexcept {
        if (handle_ == nullptr) {
            ec = detail::code_of(EBADF);
            return std::nullopt;
        }
        std::string text;
        try {
            if (!detail::c_text(key, text)) {
                ec = detail::code_of(EINVAL);
                return std::nullopt;
            }
        } catch (const std::bad_alloc &) {
            ec = detail::code_of(ENOMEM);
            return std::nullopt;
        }
        cfg_handle *h = handle_;
        const int which = static_cast<int>(sec);
        return detail::read_value(
            [h, which, &text](char *buf, int len) {
                return which == CFG_SECTION_P ? cfg_get_pstring(h, text.c_str(), buf, len)
                                              : cfg_get_cstring(h, text.c_str(), buf, len);
            },
            [h, which] { cfg_rewind(h, which); }, ec, first_size);
    }

    static cfg_handle *open_handle() noexcept {
        cfg_handle *h = cfg_open(nullptr);
        if (h != nullptr)
            cfg_hint(h, CFG_HINT_CONTINUE);
        return h;
    }

    std::error_code call_put(std::string_view key, const std::string_view *value,
                             section sec) noexcept {
        if (handle_ == nullptr)
            return detail::code_of(EBADF);
        try {
            std::string key_text, value_text;
            if (!detail::c_text(key, key_text) ||
                (value != nullptr && !detail::c_text(*value, value_text)))
                return detail::code_of(EINVAL);
            if (value != nullptr && value->find(' ') != std::string_view::npos &&
                detail::names_field(key, sec))
                return detail::code_of(EINVAL);
            const char *v = value != nullptr ? value_text.c_str() : nullptr;
            // A length of 0 is refused with a value: -1 takes it whole.
            const int vlen = value_text.empty() ? -1 : static_cast<int>(value_text.size());
            const int which = static_cast<int>(sec);
            cfg_rewind(handle_, which);
            errno = 0;
            const int r = which == CFG_SECTION_P
                              ? cfg_put_pstring(handle_, key_text.c_str(), v, vlen)
                              : cfg_put_cstring(handle_, key_text.c_str(), v, vlen);
            return r == 1 ? std::error_code() : detail::errno_code();
        } catch (const std::bad_alloc &) {
            return detail::code_of(ENOMEM);
        }
    }

    inline void take_guard(store &other) noexcept;
    // The number of entries of `tag` the store sees, as entries() counts
    // them, without copying them out; -1 with ec set on failure.
    inline long count_entries(const std::string &tag, section sec, std::error_code &ec) noexcept;

    cfg_handle *handle_ = nullptr;
    detail::guard_base *guard_ = nullptr; // the guard holding the lock, if any
};

namespace detail {

// What read_lock and write_lock share: the store they lock (followed when
// the store or the guard moves) and why the lock failed.
class guard_base {
  public:
    guard_base(const guard_base &) = delete;
    guard_base &operator=(const guard_base &) = delete;

    // True while the guard holds the lock.
    bool owns_lock() const noexcept { return store_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }
    // Why the lock failed: EPERM... as cfg_lock left errno, EBUSY when the
    // store already had a guard, EBADF for a store that is not open; for
    // the try form EAGAIN and for the timed form ETIMEDOUT when another
    // process held the lock, EINTR when a signal ended the wait.
    std::error_code error() const noexcept { return error_; }
    // The library's message at the failure ("" when it had none).
    const std::string &message() const noexcept { return message_; }

    // Releases the lock early; changes not committed are dropped.
    void unlock() noexcept {
        if (store_ == nullptr)
            return;
        cfg_unlock(store_->handle_);
        release();
    }

    // Takes the lock only if no other process holds it in a mode that keeps
    // this guard's out (else resource_unavailable_try_again); for a guard
    // that holds nothing.  See "Waiting for the lock".
    bool try_lock() noexcept { return take(std::chrono::steady_clock::now(), EAGAIN); }
    // Waits at most `timeout` for such a process to let the lock go (else
    // timed_out).
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period> &timeout) noexcept {
        return take(std::chrono::steady_clock::now() +
                        std::chrono::ceil<std::chrono::steady_clock::duration>(timeout),
                    ETIMEDOUT);
    }

  protected:
    using deadline = std::chrono::steady_clock::time_point;

    // Locks as cfg_lock does, waiting as long as it takes.
    guard_base(store &s, int mode) noexcept : mode_(mode), target_(&s) {
        if (usable())
            lock_now();
    }
    // Locks without waiting for another process.
    guard_base(store &s, int mode, std::try_to_lock_t) noexcept : mode_(mode), target_(&s) {
        take(std::chrono::steady_clock::now(), EAGAIN);
    }
    // Locks waiting at most until `until`.
    guard_base(store &s, int mode, deadline until) noexcept : mode_(mode), target_(&s) {
        take(until, ETIMEDOUT);
    }
    guard_base(guard_base &&other) noexcept
        : store_(std::exchange(other.store_, nullptr)), error_(other.error_), mode_(other.mode_),
          target_(std::exchange(other.target_, nullptr)) {
        message_.swap(other.message_);
        if (store_ != nullptr)
            store_->guard_ = this;
    }
    ~guard_base() { unlock(); }

    store *store_ = nullptr;

  private:
    friend class mervane::store;
    void release() noexcept {
        store_->guard_ = nullptr;
        store_ = nullptr;
    }

    // Whether the target can be locked by this guard: an open store that no
    // guard holds (a second lock through the same handle would be released
    // with the first guard, and a read lock would give up the write).
    bool usable() noexcept {
        if (target_ == nullptr || target_->handle_ == nullptr) {
            error_ = code_of(EBADF);
            return false;
        }
        if (store_ != nullptr || target_->guard_ != nullptr) {
            error_ = code_of(EBUSY);
            return false;
        }
        return true;
    }

    // cfg_lock in the guard's mode, with `flags` (CFG_LOCK_NOWAIT).
    bool lock_now(int flags = 0) noexcept {
        errno = 0;
        if (cfg_lock(target_->handle_, mode_ | flags) != 1) {
            error_ = errno_code(EIO);
            message_ = last_message();
            return false;
        }
        error_.clear();
        message_.clear();
        store_ = target_;
        store_->guard_ = this;
        return true;
    }

    // Waiting for the lock: the library's wait (a record lock taken with
    // F_SETLKW, or the lock daemon's grant) ends only when the lock is
    // granted or a signal with a handler interrupts it, and the guards
    // install no handler and change no signal disposition or mask.  So the
    // try and timed forms never enter it: they call cfg_lock with
    // CFG_LOCK_NOWAIT, which takes the lock only when that needs no wait
    // (no record lock held against it, and through the lock daemon, no
    // place in its queue: a reader does not get in beside readers while a
    // writer waits) and else fails at once with EAGAIN.  A timed form tries
    // again after a sleep (1 ms, doubling up to 16 ms) until the deadline.
    // The cost: a try per look (a fcntl F_SETLK, or a datagram to the daemon
    // and its answer), wake-ups while waiting, up to 16 ms after the holder
    // lets go, and no place among the waiters: a stream of others' locks
    // may keep a timed form out until its deadline.  On a cluster node the
    // wait for another node's lease is not shortened.  A signal that
    // interrupts a sleep ends the wait with interrupted, as it ends
    // cfg_lock's.
    bool take(deadline until, int held_error) noexcept {
        if (!usable())
            return false;
        auto pause = std::chrono::milliseconds(1);
        for (;;) {
            if (lock_now(CFG_LOCK_NOWAIT))
                return true;
            if (error_ != code_of(EAGAIN))
                return false;
            const auto now = std::chrono::steady_clock::now();
            if (now >= until) {
                error_ = code_of(held_error);
                message_.clear();
                return false;
            }
            const auto left = until - now;
            const auto nap = std::min<std::chrono::steady_clock::duration>(pause, left);
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(nap).count();
            timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            if (::nanosleep(&ts, nullptr) != 0 && errno == EINTR) {
                error_ = code_of(EINTR);
                message_.clear();
                return false;
            }
            pause = std::min(pause * 2, std::chrono::milliseconds(16));
        }
    }
    std::error_code error_;
    std::string message_;
    int mode_ = CFG_LOCK_READ;
    store *target_ = nullptr; // the store the guard locks (or tried to)
};

} // namespace detail

// The read lock of a store, for lookups, options and entries.
//   read_lock lock(s);                     waits as cfg_lock does
//   read_lock lock(s, std::try_to_lock);   fails at once when a writer holds it
//                                          (or, through the lock daemon, waits for it)
//   read_lock lock(s, 2s);                 waits at most 2 seconds
// A guard that holds nothing (it failed, or unlock() ended it) may lock
// again with try_lock() or try_lock_for().
class read_lock : public detail::guard_base {
  public:
    explicit read_lock(store &s) noexcept : guard_base(s, CFG_LOCK_READ) {}
    read_lock(store &s, std::try_to_lock_t t) noexcept : guard_base(s, CFG_LOCK_READ, t) {}
    template <class Rep, class Period>
    read_lock(store &s, const std::chrono::duration<Rep, Period> &timeout) noexcept
        : guard_base(s, CFG_LOCK_READ,
                     std::chrono::steady_clock::now() +
                         std::chrono::ceil<std::chrono::steady_clock::duration>(timeout)) {}
    read_lock(read_lock &&) noexcept = default;
};

// The write lock of a store, for changes and commits.  Changes not
// committed when it ends are dropped.  The same forms as read_lock; its
// try and timed forms wait for no holder at all, reader or writer.
class write_lock : public detail::guard_base {
  public:
    explicit write_lock(store &s) noexcept : guard_base(s, CFG_LOCK_WRITE) {}
    write_lock(store &s, std::try_to_lock_t t) noexcept : guard_base(s, CFG_LOCK_WRITE, t) {}
    template <class Rep, class Period>
    write_lock(store &s, const std::chrono::duration<Rep, Period> &timeout) noexcept
        : guard_base(s, CFG_LOCK_WRITE,
                     std::chrono::steady_clock::now() +
                         std::chrono::ceil<std::chrono::steady_clock::duration>(timeout)) {}
    write_lock(write_lock &&) noexcept = default;

    // The store's commit().
    std::error_code commit() noexcept {
        return store_ != nullptr ? store_->commit() : detail::code_of(EPERM);
    }
};

inline void store::close() noexcept {
    if (guard_ != nullptr)
        guard_->release(); // cfg_close releases the lock
    if (handle_ != nullptr)
        cfg_close(handle_);
    handle_ = nullptr;
}

inline void store::take_guard(store &other) noexcept {
    guard_ = std::exchange(other.guard_, nullptr);
    if (guard_ != nullptr)
        guard_->store_ = guard_->target_ = this;
}

inline std::optional<std::vector<option>> store::options(std::string_view key, section sec,
                                                         std::error_code &ec) noexcept {
    if (handle_ == nullptr) {
        ec = detail::code_of(EBADF);
        return std::nullopt;
    }
    try {
        std::string text;
        if (!detail::c_text(key, text)) {
            ec = detail::code_of(EINVAL);
            return std::nullopt;
        }
        // A field holds at most a line, so neither piece fills these.
        std::string name(detail::first_buffer_size, '\0');
        std::string value(detail::first_buffer_size, '\0');
        const int len = static_cast<int>(detail::first_buffer_size);
        std::vector<option> list;
        const char *k = text.c_str();
        cfg_rewind(handle_, static_cast<int>(sec));
        for (;;) {
            std::fill(name.begin(), name.end(), '\0');
            std::fill(value.begin(), value.end(), '\0');
            errno = 0;
            const int r = cfg_get_options(handle_, static_cast<int>(sec), k, name.data(), len,
                                          value.data(), len);
            if (r != 1) {
                // The end of the list, or (with the key) a field with none:
                // errno 0 or ENOSYS.  Anything else is the lookup's failure.
                if (errno == 0 || errno == ENOSYS) {
                    ec.clear();
                    return list;
                }
                ec = detail::errno_code();
                return std::nullopt;
            }
            list.push_back({name.c_str(), value.c_str()});
            k = nullptr;
        }
    } catch (const std::bad_alloc &) {
        ec = detail::code_of(ENOMEM);
    }
    return std::nullopt;
}

inline std::error_code store::add_option(std::string_view key, std::string_view name,
                                         std::string_view value, section sec) noexcept {
    if (handle_ == nullptr)
        return detail::code_of(EBADF);
    try {
        std::string k, n, v;
        if (!detail::c_text(key, k) || !detail::c_text(name, n) || !detail::c_text(value, v))
            return detail::code_of(EINVAL);
        cfg_rewind(handle_, static_cast<int>(sec));
        errno = 0;
        if (cfg_put_options(handle_, static_cast<int>(sec), k.c_str(), n.c_str(), v.c_str()) != 1)
            return detail::errno_code();
    } catch (const std::bad_alloc &) {
        return detail::code_of(ENOMEM);
    }
    return {};
}

inline long store::count_entries(const std::string &tag, section sec,
                                 std::error_code &ec) noexcept {
    // With CFG_HINT_CONTINUE each lookup of tag.set1 starts after the line
    // the previous one found.  A value never fills a buffer of this size.
    const std::string key = tag + ".set1";
    const int which = static_cast<int>(sec);
    char buf[detail::first_buffer_size];
    cfg_rewind(handle_, which);
    for (long n = 0;; ++n) {
        errno = 0;
        const int r = which == CFG_SECTION_P
                          ? cfg_get_pstring(handle_, key.c_str(), buf, sizeof buf)
                          : cfg_get_cstring(handle_, key.c_str(), buf, sizeof buf);
        if (r < 0) {
            if (errno == ESRCH) {
                ec.clear();
                return n;
            }
            ec = detail::errno_code();
            return -1;
        }
    }
}

inline std::optional<std::string> store::add(std::string_view tag, std::string_view values,
                                             section sec, std::error_code &ec) noexcept {
    if (handle_ == nullptr) {
        ec = detail::code_of(EBADF);
        return std::nullopt;
    }
    try {
        std::string t;
        if (!detail::c_text(tag, t) || t.empty() || t.find('.') != std::string::npos) {
            ec = detail::code_of(EINVAL);
            return std::nullopt;
        }
        const long before = count_entries(t, sec, ec);
        if (before < 0)
            return std::nullopt;
        ec = put(t, values, sec);
        if (ec)
            return std::nullopt;
        // The new line is the section's last: it is the last of the tag's
        // entries exactly when the store sees it.
        const long after = count_entries(t, sec, ec);
        if (after < 0)
            return std::nullopt;
        return after == before + 1 ? t + ".set" + std::to_string(after) : std::string();
    } catch (const std::bad_alloc &) {
        ec = detail::code_of(ENOMEM);
    }
    return std::nullopt;
}

inline std::vector<entry> store::entries(std::string_view tag, section sec,
                                         std::error_code &ec) noexcept {
    std::vector<entry> list;
    if (handle_ == nullptr) {
        ec = detail::code_of(EBADF);
        return list;
    }
    try {
        std::string t;
        if (!detail::c_text(tag, t) || t.empty() || t.find('.') != std::string::npos) {
            ec = detail::code_of(EINVAL);
            return list;
        }
        // With CFG_HINT_CONTINUE each lookup of tag.set1 starts after the
        // line the previous one found: the walk reads every line once.
        const std::string key = t + ".set1";
        const int which = static_cast<int>(sec);
        std::size_t size = detail::first_buffer_size;
        std::string buf;
        cfg_rewind(handle_, which);
        while (size <= detail::max_buffer_size) {
            buf.assign(size, '\0');
            errno = 0;
            const int r =
                which == CFG_SECTION_P
                    ? cfg_get_pstring(handle_, key.c_str(), buf.data(), static_cast<int>(size))
                    : cfg_get_cstring(handle_, key.c_str(), buf.data(), static_cast<int>(size));
            if (r < 0) {
                if (errno == ESRCH) {
                    ec.clear();
                } else {
                    ec = detail::errno_code();
                    list.clear();
                }
                return list;
            }
            if (buf[size - 1] != '\0') {
                // A value the buffer cannot hold: the whole walk again with
                // more room (no line of a sound store gets here).
                size *= 2;
                list.clear();
                cfg_rewind(handle_, which);
                continue;
            }
            entry e;
            e.number = list.size() + 1;
            e.key = t + ".set" + std::to_string(e.number);
            e.values.assign(buf.c_str());
            e.fields = detail::split_fields(e.values);
            list.push_back(std::move(e));
        }
        ec = detail::code_of(EOVERFLOW);
    } catch (const std::bad_alloc &) {
        ec = detail::code_of(ENOMEM);
    }
    list.clear();
    return list;
}

// The store path that the location file names.
inline std::optional<std::string> location(std::error_code &ec) noexcept {
    errno = 0;
    const char *path = cfg_location(nullptr, 1);
    if (path == nullptr) {
        ec = detail::errno_code(EIO);
        return std::nullopt;
    }
    try {
        ec.clear();
        return std::string(path);
    } catch (const std::bad_alloc &) {
        ec = detail::code_of(ENOMEM);
        return std::nullopt;
    }
}

// Points the location file at a store path (at most 80 characters).
inline std::error_code set_location(std::string_view path) noexcept {
    try {
        std::string text;
        if (!detail::c_text(path, text))
            return detail::code_of(EINVAL);
        errno = 0;
        return cfg_location(text.c_str(), 0) != nullptr ? std::error_code()
                                                        : detail::errno_code(EIO);
    } catch (const std::bad_alloc &) {
        return detail::code_of(ENOMEM);
    }
}

} // namespace mervane

#endif /* MERVANE_HPP */
