/*
 * Writes the samples of one conversion into a hidden temporary file in the output's folder and
 * only moves it onto the output path in finish(). The constructor creates the file and, for WAV,
 * reserves 44 zero bytes for a header that cannot be known until the end. Each write() turns a
 * block of floats into little-endian bytes, either 16-bit PCM or the raw float bits, and appends
 * them through writeAll(), which also counts bytes so that write-back can start every few
 * megabytes. Calls must come in order: construct, write any number of times, then finish() once;
 * otherwise the destructor deletes the temporary file.
 */
#include "SampleWriter.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace stagora {

namespace {

[[noreturn]] void failWith(const std::filesystem::path& path, int error)
{
    throw AudioFileError(path.string() + ": " + std::strerror(error));
}

// Appends the low `bytes` bytes of value, least significant first; any higher bytes are dropped,
// so putLE(out, 0x1F4, 1) pushes only 0xF4.
void putLE(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(std::uint8_t(value >> (8 * i)));
}

}  // namespace

std::int16_t SampleWriter::pcm16(float value)
{
    // NaN and everything from 1 up map to the top value; fmax clamps everything below -1 to -1, so
    // results stay within ±32767.
    if (std::isnan(value) || value >= 1.0f)
        return 32767;
    const float scaled = std::fmax(value, -1.0f) * 32767.0f;
    // roundf rounds halves away from zero: 0.5 scales to 16383.5 and becomes 16384.
    return std::int16_t(std::roundf(scaled));
}

std::vector<std::uint8_t> SampleWriter::wavHeader(std::int64_t sampleRate, std::int64_t channels, std::int64_t frames)
{
    // Two bytes per sample; 2 channels × 1000 frames gives 4000, and the RIFF size adds the 36
    // header bytes that follow its own field, giving 4036.
    const std::uint64_t dataSize = std::uint64_t(channels) * std::uint64_t(frames) * 2;
    std::vector<std::uint8_t> header;
    header.reserve(44);
    const auto text = [&](const char* four) { header.insert(header.end(), four, four + 4); };
    text("RIFF");
    putLE(header, dataSize + 36, 4);
    text("WAVE");
    text("fmt ");
    // Format chunk: size 16, format 1 (PCM), then channels, rate, byte rate (2 × 44100 × 2 =
    // 176400 for stereo), block align (4) and 16 bits.
    putLE(header, 16, 4);
    putLE(header, 1, 2);
    putLE(header, std::uint64_t(channels), 2);
    putLE(header, std::uint64_t(sampleRate), 4);
    putLE(header, std::uint64_t(channels * sampleRate * 2), 4);
    putLE(header, std::uint64_t(channels * 2), 2);
    putLE(header, 16, 2);
    text("data");
    putLE(header, dataSize, 4);
    return header;
}

SampleWriter::SampleWriter(const std::filesystem::path& url, AudioDecoder::Output format, std::int64_t sampleRate,
                           std::int64_t channels)
    : url_(url), format_(format), sampleRate_(sampleRate), channels_(channels)
{
    // A bare file name has no parent path, so "." keeps the temporary file in the same folder and
    // the final rename stays on one file system.
    const auto folder = url.has_parent_path() ? url.parent_path() : std::filesystem::path(".");
    // mkostemp overwrites the X's of pattern in place, which is why it is a mutable string and
    // temporary_ is taken from it only after the call.
    std::string pattern = (folder / ("." + url.filename().string() + ".partial-XXXXXX")).string();
    // mkostemp creates the file exclusively with mode 0600.
    handle_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    // Any failure to create the file, such as a missing folder, is reported as a conversion
    // failure rather than as AudioFileError.
    if (handle_ < 0)
        throw AudioDecoder::Failure(AudioDecoder::Failure::Case::conversion);
    temporary_ = pattern;
    if (format_ == AudioDecoder::Output::wav16) {
        const std::uint8_t placeholder[44] = {};
        try {
            writeAll(placeholder, sizeof placeholder);
        } catch (...) {
            // A constructor that throws gets no destructor call, so the half-made file has to be
            // removed here.
            discard();
            throw;
        }
    }
}

SampleWriter::~SampleWriter() { discard(); }

void SampleWriter::discard()
{
    // Resetting handle_ and temporary_ makes a second call do nothing; after a successful finish()
    // both are already cleared, so the renamed output is left alone.
    if (handle_ >= 0) {
        ::close(handle_);
        handle_ = -1;
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
}

void SampleWriter::writeAll(const std::uint8_t* bytes, std::size_t count)
{
    while (count > 0) {
        const ssize_t written = ::write(handle_, bytes, count);
        if (written < 0 && errno == EINTR)
            continue;
        // A write of zero bytes becomes EIO so the loop cannot spin forever; short writes just
        // advance and loop.
        if (written <= 0)
            failWith(url_, written < 0 ? errno : EIO);
        bytes += written;
        count -= std::size_t(written);
        written_ += written;
    }
}

void SampleWriter::write(const float* samples, std::int64_t frameCount)
{
    const std::size_t values = std::size_t(frameCount * channels_);
    buffer_.clear();
    if (format_ == AudioDecoder::Output::wav16) {
        // Checked on the total after this block and before any byte is produced, so a refused
        // block leaves the file as it was.
        const std::uint64_t dataAfter = (std::uint64_t(frames_) + std::uint64_t(frameCount)) * std::uint64_t(channels_) * 2;
        // A longer WAV cannot describe its own size; refuse rather than write a wrong header.
        if (dataAfter > maximumDataBytes)
            throw AudioDecoder::Failure(AudioDecoder::Failure::Case::conversion);
        buffer_.resize(values * 2);
        for (std::size_t i = 0; i < values; ++i) {
            // The cast to unsigned keeps the two's-complement bits, so -1 is written as 0xFF 0xFF,
            // low byte first.
            const auto sample = std::uint16_t(pcm16(samples[i]));
            buffer_[2 * i] = std::uint8_t(sample);
            buffer_[2 * i + 1] = std::uint8_t(sample >> 8);
        }
    } else {
        buffer_.resize(values * 4);
        for (std::size_t i = 0; i < values; ++i) {
            std::uint32_t bits = 0;
            // Copying the bit pattern and splitting it by shifts writes little-endian floats
            // whatever the host's byte order.
            std::memcpy(&bits, &samples[i], 4);
            buffer_[4 * i] = std::uint8_t(bits);
            buffer_[4 * i + 1] = std::uint8_t(bits >> 8);
            buffer_[4 * i + 2] = std::uint8_t(bits >> 16);
            buffer_[4 * i + 3] = std::uint8_t(bits >> 24);
        }
    }
    writeAll(buffer_.data(), buffer_.size());
    frames_ += frameCount;
    startWriteBack();
}

void SampleWriter::startWriteBack()
{
    // finish() syncs the file before it renames it into place. Starting the write-back of
    // each few megabytes as they are written leaves that sync only the tail to wait for,
    // instead of the whole file at the end; a file system that cannot do it just syncs later.
    if (written_ - writeBackStart_ < writeBackBytes)
        return;
    ::sync_file_range(handle_, writeBackStart_, written_ - writeBackStart_, SYNC_FILE_RANGE_WRITE);
    // The next range starts where this one ended, so each byte is handed to write-back once.
    writeBackStart_ = written_;
}

std::int64_t SampleWriter::finish()
{
    if (format_ == AudioDecoder::Output::wav16) {
        // The header needs the final frames_, so it can only be written now, back over the
        // placeholder at offset 0.
        const auto header = wavHeader(sampleRate_, channels_, frames_);
        if (::lseek(handle_, 0, SEEK_SET) != 0)
            failWith(url_, errno);
        writeAll(header.data(), header.size());
    }
    if (::fsync(handle_) != 0)
        failWith(url_, errno);
    // handle_ is cleared before close so that, if close fails and throws, the destructor does not
    // close the descriptor again but still unlinks the temporary file.
    const int handle = handle_;
    handle_ = -1;
    if (::close(handle) != 0)
        failWith(url_, errno);
    if (::rename(temporary_.c_str(), url_.c_str()) != 0)
        failWith(url_, errno);
    // Cleared only after the rename succeeded: on any earlier failure the destructor still removes
    // the temporary file.
    temporary_.clear();
    return frames_;
}

}  // namespace stagora
