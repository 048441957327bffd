#pragma once

// Pictures far larger than a test wants to hold, written cheaply: an all-black 8-bit RGB PNG
// of any size, whose compressed rows are produced directly as a run of repeats, so that neither
// the pixels nor the raw rows are ever in memory. An 11000 × 11000 picture (363 MB of raw
// rows, 484 MB decoded) takes 2.3 MB on disk and a fraction of a second to write.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <array>
#include <cstdint>

namespace vm::test {

namespace detail {

// Bits packed as deflate wants them: least significant bit of each byte first.
class BitWriter {
public:
    void bits(std::uint32_t value, int count)
    {
        for (int i = 0; i < count; ++i)
            bit((value >> i) & 1u);
    }
    // A Huffman code goes most significant bit first.
    void code(std::uint32_t value, int length)
    {
        for (int i = length - 1; i >= 0; --i)
            bit((value >> i) & 1u);
    }
    QByteArray finish()
    {
        if (m_used > 0)
            m_bytes.append(char(m_current));
        m_current = 0;
        m_used = 0;
        return m_bytes;
    }

private:
    void bit(std::uint32_t value)
    {
        m_current |= std::uint8_t(value << m_used);
        if (++m_used == 8) {
            m_bytes.append(char(m_current));
            m_current = 0;
            m_used = 0;
        }
    }
    QByteArray m_bytes;
    std::uint8_t m_current = 0;
    int m_used = 0;
};

inline std::uint32_t pngCrc(const QByteArray &bytes)
{
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> entries{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entries[n] = c;
        }
        return entries;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (const char byte : bytes)
        c = table[(c ^ std::uint8_t(byte)) & 0xFFu] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

inline QByteArray bigEndian(std::uint32_t value)
{
    QByteArray bytes;
    for (const int shift : {24, 16, 8, 0})
        bytes.append(char((value >> shift) & 0xFFu));
    return bytes;
}

inline QByteArray pngChunk(const char *type, const QByteArray &data)
{
    const QByteArray body = QByteArray(type) + data;
    return bigEndian(std::uint32_t(data.size())) + body + bigEndian(pngCrc(body));
}

// A zlib stream of `count` zero bytes: one literal zero, then copies of the byte before.
inline QByteArray zlibOfZeros(std::uint64_t count)
{
    BitWriter out;
    out.bits(1, 1); // the last block
    out.bits(1, 2); // fixed Huffman codes
    std::uint64_t left = count;
    if (left > 0) {
        out.code(0x30, 8); // literal 0
        --left;
    }
    for (; left >= 258; left -= 258) {
        out.code(0xC5, 8); // length 258 (code 285)
        out.code(0, 5);    // distance 1
    }
    for (; left > 0; --left)
        out.code(0x30, 8);
    out.code(0, 7); // end of block
    const std::uint32_t adler = std::uint32_t(count % 65521u) << 16 | 1u;
    return QByteArray("\x78\x01", 2) + out.finish() + bigEndian(adler);
}

} // namespace detail

// Writes an all-black 8-bit RGB PNG of width × height pixels; false when it cannot.
inline bool writeLargeBlackPng(const QString &path, std::uint32_t width, std::uint32_t height)
{
    QByteArray header = detail::bigEndian(width) + detail::bigEndian(height);
    header += QByteArray("\x08\x02\x00\x00\x00", 5); // 8 bits, RGB, deflate, filter 0, not interlaced
    // Each row: its filter byte (0, none) and three zero bytes a pixel.
    const std::uint64_t raw = std::uint64_t(height) * (1 + std::uint64_t(width) * 3);
    const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + detail::pngChunk("IHDR", header) +
                           detail::pngChunk("IDAT", detail::zlibOfZeros(raw)) + detail::pngChunk("IEND", {});
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(png) == png.size();
}

} // namespace vm::test
