// SPDX-License-Identifier: MIT

#include "proxy/upstream/Utf8Validation.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PORTLANTERN_UTF8_AVX2 1
#endif

#ifdef PORTLANTERN_UTF8_AVX2
namespace {

// Each fault of UTF-8 is a condition on two neighbouring bytes, the first's
// high and low nibble and the second's high nibble, and nearly all need only
// those: one bit each, looked up once per nibble and joined by AND. A
// continuation that follows a continuation is right only where the byte two
// back begins a three- or four-byte sequence, or the byte three back a
// four-byte one; that is checked apart.
enum : unsigned char {
    tooShort = 1 << 0,  // a lead byte not followed by a continuation
    tooLong = 1 << 1,   // a continuation after ASCII
    overlong3 = 1 << 2, // E0 followed by 80..9F
    tooLarge = 1 << 3,  // F4 followed by 90..BF, or F5..FF by 90..BF
    surrogate = 1 << 4, // ED followed by A0..BF
    overlong2 = 1 << 5, // C0 or C1 followed by a continuation
    overlong4 = 1 << 6, // F0 followed by 80..8F, or F5..FF by 80..8F
    twoConts = 1 << 7,  // a continuation after a continuation
};

constexpr unsigned char anyLow = tooShort | tooLong | twoConts;
constexpr unsigned char anyContinuation = tooLong | twoConts | overlong2;

__attribute__((target("avx2"), always_inline)) inline __m256i
repeated(const unsigned char (&table)[16])
{
    const __m128i half = _mm_loadu_si128(reinterpret_cast<const __m128i *>(table));
    return _mm256_broadcastsi128_si256(half);
}

struct Avx2Check
{
    __m256i firstHigh, firstLow, secondHigh;
    __m256i error, previous, previousIncomplete;
};

__attribute__((target("avx2"), always_inline)) inline __m256i nibbleLookup(__m256i table,
                                                                           __m256i nibbles)
{
    return _mm256_shuffle_epi8(table, nibbles);
}

__attribute__((target("avx2"), always_inline)) inline void checkBlock(Avx2Check &check,
                                                                      __m256i input)
{
    if (_mm256_movemask_epi8(input) == 0) {
        // ASCII throughout: right only if the block before ended whole.
        check.error = _mm256_or_si256(check.error, check.previousIncomplete);
        check.previous = input;
        check.previousIncomplete = _mm256_setzero_si256();
        return;
    }
    const __m256i low4 = _mm256_set1_epi8(0x0f);
    // The block shifted by one, two and three bytes, the previous block's last
    // bytes moving in.
    const __m256i carried = _mm256_permute2x128_si256(check.previous, input, 0x21);
    const __m256i back1 = _mm256_alignr_epi8(input, carried, 15);
    const __m256i back2 = _mm256_alignr_epi8(input, carried, 14);
    const __m256i back3 = _mm256_alignr_epi8(input, carried, 13);

    const __m256i firstHigh = _mm256_and_si256(_mm256_srli_epi16(back1, 4), low4);
    const __m256i firstLow = _mm256_and_si256(back1, low4);
    const __m256i secondHigh = _mm256_and_si256(_mm256_srli_epi16(input, 4), low4);
    const __m256i faults =
        _mm256_and_si256(_mm256_and_si256(nibbleLookup(check.firstHigh, firstHigh),
                                          nibbleLookup(check.firstLow, firstLow)),
                         nibbleLookup(check.secondHigh, secondHigh));

    // Bit 7 set where a continuation after a continuation is required.
    const __m256i third = _mm256_subs_epu8(back2, _mm256_set1_epi8(char(0xe0 - 0x80)));
    const __m256i fourth = _mm256_subs_epu8(back3, _mm256_set1_epi8(char(0xf0 - 0x80)));
    const __m256i required =
        _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(char(0x80)));
    check.error = _mm256_or_si256(check.error, _mm256_xor_si256(required, faults));

    // A lead byte among the last three that its sequence cannot fit after.
    const __m256i lastWhole = _mm256_setr_epi8(
        char(0xff), char(0xff), char(0xff), char(0xff), char(0xff), char(0xff), char(0xff),
        char(0xff), char(0xff), char(0xff), char(0xff), char(0xff), char(0xff), char(0xff),
        char(0xff), char(0xff), char(0xff), char(0xff), char(0xff), char(0xff), char(0xff),
        char(0xff), char(0xff), char(0xff), char(0xff), char(0xff), char(0xff), char(0xff),
        char(0xff), char(0xef), char(0xdf), char(0xbf));
    check.previousIncomplete = _mm256_subs_epu8(input, lastWhole);
    check.previous = input;
}

__attribute__((target("avx2"))) bool validAvx2(const unsigned char *bytes, qsizetype size)
{
    // clang-format off
    // Indexed by the first byte's high nibble.
    static constexpr unsigned char firstHigh[16] = {
        tooLong, tooLong, tooLong, tooLong, tooLong, tooLong, tooLong, tooLong, // ASCII
        twoConts, twoConts, twoConts, twoConts,                                 // continuations
        tooShort | overlong2,                                                   // C0..CF
        tooShort,                                                               // D0..DF
        tooShort | overlong3 | surrogate,                                       // E0..EF
        tooShort | tooLarge | overlong4};                                       // F0..FF
    // Indexed by the first byte's low nibble.
    static constexpr unsigned char firstLow[16] = {
        anyLow | overlong2 | overlong3 | overlong4,  // C0, E0, F0
        anyLow | overlong2,                          // C1
        anyLow, anyLow,
        anyLow | tooLarge,                           // F4
        anyLow | tooLarge | overlong4, anyLow | tooLarge | overlong4, // F5..FF
        anyLow | tooLarge | overlong4, anyLow | tooLarge | overlong4,
        anyLow | tooLarge | overlong4, anyLow | tooLarge | overlong4,
        anyLow | tooLarge | overlong4, anyLow | tooLarge | overlong4,
        anyLow | tooLarge | overlong4 | surrogate,   // ED (and FD)
        anyLow | tooLarge | overlong4, anyLow | tooLarge | overlong4};
    // Indexed by the second byte's high nibble.
    static constexpr unsigned char secondHigh[16] = {
        tooShort, tooShort, tooShort, tooShort, tooShort, tooShort, tooShort, tooShort,
        anyContinuation | overlong3 | overlong4,  // 80..8F
        anyContinuation | overlong3 | tooLarge,   // 90..9F
        anyContinuation | surrogate | tooLarge,   // A0..AF
        anyContinuation | surrogate | tooLarge,   // B0..BF
        tooShort, tooShort, tooShort, tooShort};
    // clang-format on

    const __m256i zero = _mm256_setzero_si256();
    Avx2Check check{
        repeated(firstHigh), repeated(firstLow), repeated(secondHigh), zero, zero, zero};
    qsizetype at = 0;
    for (; at + 32 <= size; at += 32)
        checkBlock(check, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes + at)));
    // The rest, padded with ASCII, which also shows a sequence cut at the end.
    unsigned char last[32] = {};
    if (at < size)
        std::memcpy(last, bytes + at, size_t(size - at));
    checkBlock(check, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(last)));
    return _mm256_testz_si256(check.error, check.error);
}

bool hasAvx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

} // namespace
#endif

bool isWhollyValidUtf8(QByteArrayView bytes)
{
#ifdef PORTLANTERN_UTF8_AVX2
    if (hasAvx2())
        return validAvx2(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
#endif
    return bytes.isValidUtf8();
}
