// Where one key press ends in the bytes a terminal sends for it: the grammar of the keys,
// apart from the reads, so that it can be checked byte by byte.
#pragma once

namespace silnia::key {

inline constexpr unsigned char esc = 0x1B;
inline constexpr unsigned char bel = 0x07;
inline constexpr unsigned char csi_8bit = 0x9B;  // C1 CSI, the one-byte ESC [

// ECMA-48 control sequences: CSI (ESC [) takes parameter bytes (digits, ';', and the private
// markers < = > ? that open a reply to a query), then intermediate bytes, then one final byte.
constexpr bool is_csi_parameter(unsigned char byte) { return byte >= 0x30 && byte <= 0x3F; }
constexpr bool is_csi_intermediate(unsigned char byte) { return byte >= 0x20 && byte <= 0x2F; }

// ESC ] (OSC), ESC P (DCS), ESC X (SOS), ESC ^ (PM) and ESC _ (APC) open a string that BEL or
// ST (ESC \) ends: a terminal's reply, such as its colours, never a key.
constexpr bool opens_string(unsigned char byte) {
    return byte == ']' || byte == 'P' || byte == 'X' || byte == '^' || byte == '_';
}

// UTF-8: only the lead bytes C2 to F4 begin a character of more than one byte, and each byte
// after the lead is 80 to BF. C0, C1, F5 to FF and a lone 80 to BF are each a key alone, but
// 9B, C1 CSI.
constexpr bool is_utf8_continuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }
constexpr int utf8_continuations(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 1;
    if (lead >= 0xE0 && lead <= 0xEF) return 2;
    if (lead >= 0xF0 && lead <= 0xF4) return 3;
    return 0;
}

// How long a further byte is awaited: within a key, briefly (a key comes in one burst, split
// at most by a slow line); within a paste, longer, as a paste over a slow line may stop for a
// while mid-way.
enum class Await { key_byte, paste_byte };

// Each function below takes the rest of a key from `next`, a callable
// `bool(unsigned char& byte, Await)` that gives the next byte, or false when none comes in
// time. The first byte that cannot continue the key ends it: it has been taken, and is lost.

// A bracketed paste, after its start marker ESC [ 200 ~: everything through ESC [ 201 ~, or
// until input stops. ESC begins the end marker only, so a byte that breaks the match starts
// it again only if it is ESC.
template <class Next>
void take_paste_rest(Next& next) {
    constexpr unsigned char end_marker[] = {esc, '[', '2', '0', '1', '~'};
    unsigned char byte = 0;
    for (unsigned matched = 0; matched < sizeof end_marker && next(byte, Await::paste_byte);) {
        if (byte == end_marker[matched]) {
            ++matched;
        } else {
            matched = byte == esc ? 1 : 0;
        }
    }
}

// After ESC [ or C1 CSI: parameters, intermediates, and a final byte (or any byte that is
// none of those). Besides ECMA-48's:
// - the Linux console sends F1 to F5 as ESC [ [ and one letter;
// - an X10 mouse report is ESC [ M and three bytes of any value;
// - urxvt ends Shift with a key in $ right after one plain number (ESC [ 2 $), where ECMA-48
//   would read an intermediate byte; a reply to a query keeps that reading: it opens with a
//   private marker or carries a ';' (DECRPM, ESC [ ? 1 ; 2 $ y or ESC [ 4 ; 2 $ y);
// - ESC [ 200 ~ opens a bracketed paste, taken whole.
template <class Next>
void take_csi_rest(Next& next) {
    unsigned char byte = 0;
    if (!next(byte, Await::key_byte)) return;
    if (byte == '[') {
        next(byte, Await::key_byte);
        return;
    }
    if (byte == 'M') {
        for (int left = 3; left > 0 && next(byte, Await::key_byte); --left) {}
        return;
    }
    constexpr unsigned char paste_start[] = {'2', '0', '0'};
    unsigned parameters = 0;
    bool paste_parameters = true;
    bool plain_number = true;
    for (; is_csi_parameter(byte); ++parameters) {
        paste_parameters = paste_parameters && parameters < sizeof paste_start && byte == paste_start[parameters];
        plain_number = plain_number && byte >= '0' && byte <= '9';
        if (!next(byte, Await::key_byte)) return;
    }
    if (byte == '$' && parameters > 0 && plain_number) return;
    while (is_csi_intermediate(byte)) {
        if (!next(byte, Await::key_byte)) return;
    }
    if (byte == '~' && paste_parameters && parameters == sizeof paste_start) take_paste_rest(next);
}

// After ESC O: SS3, with the parameters that Konsole and older VTE put before F1 to F4's
// final byte when a modifier is held (ESC O 2 P, ESC O 1 ; 2 P).
template <class Next>
void take_ss3_rest(Next& next) {
    unsigned char byte = 0;
    while (next(byte, Await::key_byte) && is_csi_parameter(byte)) {}
}

// After the byte that opens a string: its body, through BEL, or through ESC and one byte
// (ST is ESC \).
template <class Next>
void take_string_rest(Next& next) {
    unsigned char byte = 0;
    while (next(byte, Await::key_byte)) {
        if (byte == bel) return;
        if (byte == esc) {
            next(byte, Await::key_byte);
            return;
        }
    }
}

// The rest of a UTF-8 character after its lead byte. U+009B, C1 CSI as UTF-8 (C2 9B), is read
// as ESC [.
template <class Next>
void take_utf8_rest(unsigned char lead, Next& next) {
    unsigned char byte = 0;
    for (int left = utf8_continuations(lead); left > 0; --left) {
        if (!next(byte, Await::key_byte) || !is_utf8_continuation(byte)) return;
        if (lead == 0xC2 && byte == csi_8bit) return take_csi_rest(next);
    }
}

// After ESC: a CSI, SS3, a string, Alt with one key (a UTF-8 letter included), or, as rxvt
// sends Alt with a key that itself begins with ESC (Alt+Up: ESC ESC [ A), ESC and any of
// those. Nothing in time: Esc alone.
template <class Next>
void take_escape_rest(Next& next, bool after_alt = false) {
    unsigned char byte = 0;
    if (!next(byte, Await::key_byte)) return;
    if (byte == '[') return take_csi_rest(next);
    if (byte == 'O') return take_ss3_rest(next);
    if (opens_string(byte)) return take_string_rest(next);
    if (byte == esc && !after_alt) return take_escape_rest(next, true);
    take_utf8_rest(byte, next);
}

// Takes the rest of the key press that began with `first`.
template <class Next>
void take_rest_of_key(unsigned char first, Next&& next) {
    if (first == esc) return take_escape_rest(next);
    if (first == csi_8bit) return take_csi_rest(next);
    take_utf8_rest(first, next);
}

}  // namespace silnia::key
