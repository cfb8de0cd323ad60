/*
 * Reads a media file's header through a read-only I/O context built on a vetted file descriptor,
 * then reports its duration and the codec, size and rate of its first video and audio tracks.
 * FileInput opens the file and serves the media library's reads and seeks with pread at its own
 * position. probe installs that context as the format context's only input and refuses every
 * further open. Codec names come from four-character codes decoded as UTF-8 by codecName. toJSON
 * and fromJSON convert the result to and from JSON.
 */
#include "VideoProbe.h"

#include "MediaAllocationLimit.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace stagora {

namespace {

// Packs the first character into the highest byte, so 'a','v','c','1' gives 0x61766331.
std::uint32_t fourCC(char a, char b, char c, char d) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(a)) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d));
}

// The container's sample-entry tag is stored first byte lowest.
std::uint32_t tagCode(std::uint32_t tag) {
    // Reverses the byte order: "avc1" stored lowest-first is 0x31637661, which becomes 0x61766331,
    // the form fourCC and codecName use.
    return ((tag & 0xff) << 24) | ((tag & 0xff00) << 8) | ((tag >> 8) & 0xff00) | (tag >> 24);
}

// Video tracks are named by their sample entry (avc1, hvc1, hev1, ...); audio
// tracks by their coding format, so AAC in an "mp4a" entry is "aac".
std::string videoCodecName(const AVCodecParameters* parameters) {
    // A nonzero tag takes precedence over the codec id, so an HEVC track in an "hev1" entry
    // reports "hev1" rather than "hevc".
    if (parameters->codec_tag != 0) return VideoProbe::codecName(tagCode(parameters->codec_tag));
    switch (parameters->codec_id) {
    case AV_CODEC_ID_H264: return VideoProbe::codecName(fourCC('a', 'v', 'c', '1'));
    case AV_CODEC_ID_HEVC: return VideoProbe::codecName(fourCC('h', 'v', 'c', '1'));
    // An unidentified stream with no tag is reported as "none" instead of the library's name for
    // it.
    case AV_CODEC_ID_NONE: return "none";
    default: return avcodec_get_name(parameters->codec_id);
    }
}

std::string audioCodecName(const AVCodecParameters* parameters) {
    switch (parameters->codec_id) {
    case AV_CODEC_ID_AAC: return VideoProbe::codecName(fourCC('a', 'a', 'c', ' '));
    // Every listed PCM layout reports "lpcm", whatever tag the container gave it.
    case AV_CODEC_ID_PCM_S16LE: case AV_CODEC_ID_PCM_S16BE: case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S24BE: case AV_CODEC_ID_PCM_S32LE: case AV_CODEC_ID_PCM_S32BE:
    case AV_CODEC_ID_PCM_F32LE: case AV_CODEC_ID_PCM_F32BE: case AV_CODEC_ID_PCM_U8:
        return VideoProbe::codecName(fourCC('l', 'p', 'c', 'm'));
    default: break;
    }
    // Other audio formats fall back to the tag, then to the library's own codec name.
    if (parameters->codec_tag != 0) return VideoProbe::codecName(tagCode(parameters->codec_tag));
    return avcodec_get_name(parameters->codec_id);
}

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

const char* const kNotRegular = "The file is not a regular file.";

// The opened file, read through a position of our own: the media library gets
// these bytes and nothing else, so a name never becomes a network address or a
// device, and a file that refers to others cannot make the library open them.
struct FileInput {
    int fd = -1;
    std::int64_t size = 0;
    std::int64_t position = 0;
    AVIOContext* io = nullptr;

    // The order is stat, then a non-blocking open, then fstat on the descriptor. Only the fstat
    // result decides, since it describes what was actually opened.
    explicit FileInput(const std::string& path) {
        struct stat info {};
        // A pipe without a writer or a device could keep a reader waiting for ever;
        // look before opening, and open without blocking so that nothing can wait.
        if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) throw VideoProbe::Failure(kNotRegular);
        // O_NONBLOCK keeps the open itself from waiting if a FIFO was put in place after the stat.
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) throw VideoProbe::Failure(std::strerror(errno));
        // What was opened may have been swapped in after the look above.
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd);
            throw VideoProbe::Failure(kNotRegular);
        }
        // The size is taken once, at open time. A later AVSEEK_SIZE query stats the descriptor
        // again.
        size = info.st_size;
        constexpr int bufferSize = 1 << 16;
        auto* buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
        // A write flag of 0 and no write callback make the context read-only. If allocation fails,
        // the buffer and descriptor are released here because the destructor will not run.
        if (buffer) io = avio_alloc_context(buffer, bufferSize, 0, this, &FileInput::read, nullptr, &FileInput::seek);
        if (!io) {
            av_free(buffer);
            ::close(fd);
            throw VideoProbe::Failure(errorText(AVERROR(ENOMEM)));
        }
    }

    // Frees the context's current buffer rather than the one allocated, since the library may
    // replace it while reading.
    ~FileInput() {
        av_freep(&io->buffer);
        avio_context_free(&io);
        ::close(fd);
    }

    FileInput(const FileInput&) = delete;
    FileInput& operator=(const FileInput&) = delete;

    // pread never moves the descriptor's offset, so position is the only read cursor. EINTR is
    // retried, and a zero-byte read is reported as end of file.
    static int read(void* opaque, std::uint8_t* buffer, int size) {
        auto* self = static_cast<FileInput*>(opaque);
        for (;;) {
            ssize_t got = ::pread(self->fd, buffer, static_cast<std::size_t>(size), self->position);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return AVERROR(errno);
            if (got == 0) return AVERROR_EOF;
            self->position += got;
            return static_cast<int>(got);
        }
    }

    // The AVSEEK_FORCE bit is masked off. AVSEEK_SIZE reports the size without moving the
    // position. Positions are not bounded here; a read past the end returns end of file.
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        auto* self = static_cast<FileInput*>(opaque);
        struct stat info {};
        switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE:
            if (::fstat(self->fd, &info) != 0) return AVERROR(errno);
            return info.st_size;
        case SEEK_SET: self->position = offset; break;
        case SEEK_CUR: self->position += offset; break;
        case SEEK_END:
            if (::fstat(self->fd, &info) != 0) return AVERROR(errno);
            self->position = info.st_size + offset;
            break;
        default: return AVERROR(EINVAL);
        }
        return self->position;
    }
};

}  // namespace

// The three common codes get fixed library-style names. Any other code is decoded byte by byte.
std::string VideoProbe::codecName(std::uint32_t code) {
    if (code == fourCC('a', 'a', 'c', ' ')) return "aac";
    if (code == fourCC('a', 'v', 'c', '1')) return "h264";
    if (code == fourCC('h', 'v', 'c', '1')) return "hevc";
    unsigned char bytes[4] = {static_cast<unsigned char>(code >> 24), static_cast<unsigned char>(code >> 16),
                              static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code)};
    // UTF-8 decoding of four bytes, every invalid byte becoming U+FFFD.
    std::string text;
    for (int i = 0; i < 4;) {
        unsigned char b = bytes[i];
        // The lead byte picks the sequence length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and
        // 11110xxx is 4. A stray continuation byte or 0xF8 and above gives 0, which is invalid.
        int length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
        bool valid = length > 0 && i + length <= 4;
        for (int k = 1; valid && k < length; ++k) valid = (bytes[i + k] & 0xc0) == 0x80;
        if (valid && length > 1) {
            // 0x7f >> length keeps the lead byte's payload bits: 0x1f for two bytes, 0x0f for
            // three and 0x07 for four.
            std::uint32_t cp = b & (0x7f >> length);
            for (int k = 1; k < length; ++k) cp = (cp << 6) | (bytes[i + k] & 0x3f);
            // Overlong forms, surrogates and values above U+10FFFF are rejected. For example, C0
            // 80 decodes to 0 and is overlong, so C0 becomes U+FFFD and the lone 80 then becomes a
            // second U+FFFD.
            bool overlong = (length == 2 && cp < 0x80) || (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
            valid = !overlong && !(cp >= 0xd800 && cp <= 0xdfff) && cp <= 0x10ffff;
        }
        if (valid) {
            text.append(reinterpret_cast<const char*>(bytes + i), static_cast<size_t>(length));
            i += length;
        } else {
            text += "\xEF\xBF\xBD";
            i += 1;
        }
    }
    // Only spaces and tabs at either end are trimmed, so "mp3 " gives "mp3".
    auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
    size_t begin = 0, end = text.size();
    while (begin < end && isSpace(text[begin])) ++begin;
    while (end > begin && isSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// FileInput and limit are declared before closer, so the format context is closed before the I/O
// context and descriptor it reads from are freed.
VideoProbe VideoProbe::probe(const std::string& path) {
    FileInput input(path);
    MediaAllocationLimit limit(input.size);
    AVFormatContext* format = avformat_alloc_context();
    if (!format) throw Failure(errorText(AVERROR(ENOMEM)));
    format->pb = input.io;
    // The custom-I/O flag keeps the library from closing pb; FileInput owns it.
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    // Playlists and reference files name further inputs; none of them is opened.
    format->io_open = [](AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) -> int {
        return AVERROR(EPERM);
    };
    // The name only labels the input; the bytes come from the descriptor.
    int opened = avformat_open_input(&format, "", nullptr, nullptr);
    // When opening fails, the library has already freed the context, so there is nothing to close.
    if (opened < 0) throw Failure(errorText(opened));
    // The closer holds a reference, so it closes whatever pointer format holds at scope exit.
    struct Closer {
        AVFormatContext*& f;
        ~Closer() { avformat_close_input(&f); }
    } closer{format};
    int info = avformat_find_stream_info(format, nullptr);
    if (info < 0) throw Failure(errorText(info));

    VideoProbe result;
    // An unknown duration is reported as NaN rather than 0.
    result.durationSeconds = format->duration == AV_NOPTS_VALUE
                                 ? std::nan("")
                                 : static_cast<double>(format->duration) / AV_TIME_BASE;

    int videoIndex = -1, audioIndex = -1;
    // Attached pictures such as cover art are skipped; the first remaining stream of each type is
    // used.
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* stream = format->streams[i];
        if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;
        auto type = stream->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO && videoIndex < 0) videoIndex = static_cast<int>(i);
        if (type == AVMEDIA_TYPE_AUDIO && audioIndex < 0) audioIndex = static_cast<int>(i);
    }
    if (videoIndex >= 0) {
        const AVStream* stream = format->streams[videoIndex];
        const AVCodecParameters* parameters = stream->codecpar;
        // The average rate is preferred; the base rate is used when no average is known.
        AVRational rate = stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
        // The rate passes through float and is rounded to three decimals: 30000/1001 ≈ 29.97002997
        // becomes 29.97.
        double fps = rate.den != 0 ? static_cast<double>(static_cast<float>(av_q2d(rate))) : 0.0;
        result.video = Video{videoCodecName(parameters), parameters->width, parameters->height,
                             std::round(fps * 1000.0) / 1000.0};
    }
    if (audioIndex >= 0) {
        const AVCodecParameters* parameters = format->streams[audioIndex]->codecpar;
        // An audio stream whose codec the library cannot identify leaves audio empty.
        if (parameters->codec_id != AV_CODEC_ID_NONE) {
            result.audio = Audio{audioCodecName(parameters), parameters->ch_layout.nb_channels,
                                 static_cast<double>(parameters->sample_rate)};
        }
    }
    return result;
}

// Each track's key is written only when that track is present.
nlohmann::json VideoProbe::toJSON() const {
    nlohmann::json json{{"durationSeconds", durationSeconds}};
    if (video) {
        json["video"] = {{"codec", video->codec},
                         {"width", video->width},
                         {"height", video->height},
                         {"frameRate", video->frameRate}};
    }
    if (audio) {
        json["audio"] = {{"codec", audio->codec}, {"channels", audio->channels}, {"sampleRate", audio->sampleRate}};
    }
    return json;
}

// at throws if a required key is missing. Each track is read only when its key is present.
VideoProbe VideoProbe::fromJSON(const nlohmann::json& json) {
    VideoProbe result;
    result.durationSeconds = json.at("durationSeconds").get<double>();
    if (json.contains("video")) {
        const auto& v = json.at("video");
        result.video = Video{v.at("codec").get<std::string>(), v.at("width").get<std::int64_t>(),
                             v.at("height").get<std::int64_t>(), v.at("frameRate").get<double>()};
    }
    if (json.contains("audio")) {
        const auto& a = json.at("audio");
        result.audio = Audio{a.at("codec").get<std::string>(), a.at("channels").get<std::int64_t>(),
                             a.at("sampleRate").get<double>()};
    }
    return result;
}

}  // namespace stagora
