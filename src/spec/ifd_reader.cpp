/*
 * Turns a directory's entries into plain unsigned integers, taking values from the entry itself
 * when they fit its eight bytes and from the file at the entry's offset otherwise. Both the
 * single-value and the whole-array read look the entry up first, then let the type's size decide
 * where the bytes lie and how they widen to 64 bits. Failures come back as an error with a cause,
 * so callers can tell a malformed tag from a failed read or allocation. The reader only borrows
 * the file and the entries, so both must outlive it.
 */
#include "spec/ifd_reader.hpp"

#include "platform/le.hpp"
#include "spec/message.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace vorn {

namespace {

// Arrays are read in pieces of at most this many bytes, so a count that the
// file cannot back costs at most one piece of memory, not what it claims.
constexpr std::uint64_t READ_PIECE = std::uint64_t{16} << 20;

// Size must be at most 8. Signed types are not sign-extended: a 16-bit -1 comes back as 65535.
std::uint64_t decode_value(const std::byte* p, std::uint64_t size) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, static_cast<std::size_t>(size));  // little-endian host, zero-extended
    return v;
}

// One loop per width, so the tables of large files decode at memory speed.
template <class T>
void widen(const std::byte* raw, std::vector<std::uint64_t>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = le::load<T>(raw + i * sizeof(T));
}

}  // namespace

// A linear search, so entries need not be sorted. The pointer aims into the borrowed vector and
// lasts only as long as its elements stay put.
const tiff::Entry* TagReader::find(std::uint16_t tag) const {
    const auto it = std::ranges::find(entries, tag, &tiff::Entry::tag);
    return it == entries.end() ? nullptr : &*it;
}

std::expected<std::uint64_t, Error> TagReader::scalar(std::uint16_t tag,
                                                      std::uint64_t absent) const {
    const tiff::Entry* e = find(tag);
    if (e == nullptr) return absent;
    const std::uint64_t size = tiff::type_size(e->type);
    if (size == 0 || e->count == 0)
        return std::unexpected(
            Error{Cause::not_conforming, format_message("tag %u has an unreadable type or count", tag)});
    std::byte first[8]{};
    // Dividing instead of multiplying keeps a huge count from wrapping. With 2-byte values, 4 fit
    // in the entry and a fifth moves them all to the file.
    if (e->count <= 8 / size)
        std::memcpy(first, e->value.data(), static_cast<std::size_t>(size));
    else if (!file.read_exact(e->offset(), first,
                              static_cast<std::size_t>(size)))
        return std::unexpected(Error{Cause::unreadable, format_message("could not read tag %u", tag)});
    return decode_value(first, size);
}

// Unlike scalar, a count of 0 is no error here and gives an empty vector, so callers check the
// length before using an element.
std::expected<std::vector<std::uint64_t>, Error> TagReader::array(std::uint16_t tag) const {
    const auto refuse = [tag](Cause cause, const char* format) {
        return std::unexpected(Error{cause, format_message(format, tag)});
    };
    const tiff::Entry* e = find(tag);
    if (e == nullptr) return refuse(Cause::not_conforming, "required tag %u is missing");
    const std::uint64_t size = tiff::type_size(e->type);
    if (size == 0) return refuse(Cause::not_conforming, "tag %u has an unreadable type");
    std::uint64_t total = 0;
    // Without this check, 2^61 values of 8 bytes would wrap to a total of 0 and pass for an empty
    // inline array.
    if (__builtin_mul_overflow(e->count, size, &total))
        return refuse(Cause::not_conforming, "tag %u size overflows");

    const auto allocation_failed = [&] {
        return refuse(Cause::out_of_memory, "allocation failed reading tag %u");
    };
    const auto short_read = [&] { return refuse(Cause::unreadable, "could not read the tag %u array"); };
    // Eight-byte values are read straight into the result; narrower ones
    // into a byte buffer, then widened.
    std::vector<std::uint64_t> values;
    std::vector<std::byte> narrow;
    const auto storage = [&]() -> std::byte* {
        return size == 8 ? reinterpret_cast<std::byte*>(values.data()) : narrow.data();
    };
    std::uint64_t held = 0;
    const auto grow = [&](std::uint64_t bytes) {
        try {
            held += bytes;
            if (size == 8)
                values.resize(static_cast<std::size_t>(held / 8));
            else
                narrow.resize(static_cast<std::size_t>(held));
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        } catch (const std::length_error&) {
            return false;
        }
    };
    if (total <= 8) {
        if (!grow(total)) return allocation_failed();
        // A count of 0 leaves no storage at all, and memcpy must not see its null.
        if (total != 0) std::memcpy(storage(), e->value.data(), static_cast<std::size_t>(total));
    } else {
        const std::uint64_t start = e->offset();
        // A 40 MiB array takes three rounds of 16, 16 and 8 MiB, and a short file stops it at the
        // first piece it cannot fill.
        while (held < total) {
            const std::uint64_t piece = std::min(READ_PIECE, total - held);
            // Taken before grow, which advances held past the new piece.
            const std::uint64_t at = held;
            if (!grow(piece)) return allocation_failed();
            // storage() is called anew each round because growing may have moved the buffer.
            if (!file.read_exact(start + at, storage() + at, static_cast<std::size_t>(piece)))
                return short_read();
        }
    }
    if (size == 8) return values;
    values.resize(static_cast<std::size_t>(e->count));
    // Eight-byte types have already returned, which leaves the default to four-byte ones.
    switch (size) {
        case 1: widen<std::uint8_t>(narrow.data(), values); break;
        case 2: widen<std::uint16_t>(narrow.data(), values); break;
        default: widen<std::uint32_t>(narrow.data(), values); break;
    }
    return values;
}

}  // namespace vorn
