// Where one key press ends in the bytes a terminal sends for it: the grammar of the keys,
// apart from the reads, so that it can be checked byte by byte.
#pragma once

namespace silnia::key {

inline constexpr unsigned char esc = 0x1B;

// ECMA-48 control sequences: CSI (ESC [) takes parameter bytes, then intermediate bytes, then
// one final byte; SS3 (ESC O) takes one byte.
constexpr bool is_csi_parameter(unsigned char byte) { return byte >= 0x30 && byte <= 0x3F; }
constexpr bool is_csi_intermediate(unsigned char byte) { return byte >= 0x20 && byte <= 0x2F; }

// UTF-8: only the lead bytes C2 to F4 begin a character of more than one byte, and each byte
// after the lead is 80 to BF. C0, C1 and F5 to FF begin no character: each is a key alone.
constexpr bool is_utf8_continuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }
constexpr int utf8_continuations(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 1;
    if (lead >= 0xE0 && lead <= 0xEF) return 2;
    if (lead >= 0xF0 && lead <= 0xF4) return 3;
    return 0;
}

// Each function below takes the rest of a key from `next`, a callable `bool(unsigned char&)`
// that gives the next byte, or false when none comes in time. The first byte that cannot
// continue the key ends it: it has been taken, and is lost.

template <class Next>
void take_utf8_rest(unsigned char lead, Next& next) {
    unsigned char byte = 0;
    for (int left = utf8_continuations(lead); left > 0 && next(byte) && is_utf8_continuation(byte); --left) {}
}

// After ESC [: parameters, intermediates, and a final byte (or any byte that is none of those).
// The Linux console sends F1 to F5 as ESC [ [ and one letter.
template <class Next>
void take_csi_rest(Next& next) {
    unsigned char byte = 0;
    if (!next(byte)) return;
    if (byte == '[') {
        next(byte);
        return;
    }
    while (is_csi_parameter(byte)) {
        if (!next(byte)) return;
    }
    while (is_csi_intermediate(byte)) {
        if (!next(byte)) return;
    }
}

// After ESC: a CSI, SS3, Alt with one key (a UTF-8 letter included), or, as rxvt sends Alt
// with a key that itself begins with ESC (Alt+Up: ESC ESC [ A), ESC and any of those. Nothing
// in time: Esc alone.
template <class Next>
void take_escape_rest(Next& next, bool after_alt = false) {
    unsigned char byte = 0;
    if (!next(byte)) return;
    if (byte == '[') return take_csi_rest(next);
    if (byte == 'O') {
        next(byte);
        return;
    }
    if (byte == esc && !after_alt) return take_escape_rest(next, true);
    take_utf8_rest(byte, next);
}

// Takes the rest of the key press that began with `first`.
template <class Next>
void take_rest_of_key(unsigned char first, Next&& next) {
    if (first == esc) return take_escape_rest(next);
    take_utf8_rest(first, next);
}

}  // namespace silnia::key
