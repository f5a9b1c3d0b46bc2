/*
 * Compresses and inflates whole buffers with zlib. Each call owns one stream through the ZStream
 * guard, so the stream state is ended whether the function returns or throws. Compression sizes
 * its output with deflateBound and finishes in one deflate call. Decompression grows its output
 * buffer by doubling and feeds input in chunks of at most UINT_MAX bytes, because zlib's avail
 * counters are 32-bit.
 */
#include "zstream.h"

#include <zlib.h>

#include <climits>
#include <new>

namespace tollmark::blobvault {

namespace {
// Owns one inflate or deflate state; ends it on every path out.
class ZStream {
  public:
    // A failed init throws before the object is complete, so the destructor never ends a state
    // that was never started.
    explicit ZStream(bool deflating) : deflating_(deflating) {
        int rc = deflating ? deflateInit(&z_, Z_DEFAULT_COMPRESSION) : inflateInit(&z_);
        if (rc != Z_OK) throw std::bad_alloc();
    }
    ZStream(const ZStream&) = delete;
    ZStream& operator=(const ZStream&) = delete;
    ~ZStream() { deflating_ ? deflateEnd(&z_) : inflateEnd(&z_); }
    z_stream* get() { return &z_; }

  private:
    // Value-initialised, so zalloc, zfree and opaque are null and zlib uses its default allocator.
    z_stream z_{};
    bool deflating_;
};
}  // namespace

std::string zlib_compress(std::string_view data) {
    ZStream zs(true);
    z_stream* z = zs.get();
    std::string out(deflateBound(z, static_cast<uLong>(data.size())), '\0');
    z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z->avail_in = static_cast<uInt>(data.size());
    z->next_out = reinterpret_cast<Bytef*>(out.data());
    z->avail_out = static_cast<uInt>(out.size());
    int rc = deflate(z, Z_FINISH);  // deflateBound leaves room for the whole stream in one call
    if (rc != Z_STREAM_END) throw std::bad_alloc();
    out.resize(z->total_out);
    return out;
}

bool zlib_decompress(std::string_view data, std::string& out) {
    ZStream zs(false);
    z_stream* z = zs.get();
    z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z->avail_in = static_cast<uInt>(data.size() > UINT_MAX ? UINT_MAX : data.size());
    size_t fed = z->avail_in;
    out.clear();
    // The first guess for the output size is four times the input plus 256 bytes; for example, 100
    // input bytes start with 656 bytes of room.
    size_t cap = data.size() * 4 + 256;
    for (;;) {
        // The buffer only grows, so bytes already written below total_out stay in place, and
        // next_out resumes right after them.
        if (out.size() < cap) out.resize(cap);
        size_t have = z->total_out;
        z->next_out = reinterpret_cast<Bytef*>(out.data() + have);
        z->avail_out = static_cast<uInt>(out.size() - have > UINT_MAX ? UINT_MAX : out.size() - have);
        int rc = inflate(z, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            out.resize(z->total_out);
            return true;
        }
        if (rc == Z_BUF_ERROR || rc == Z_OK) {
            if (z->avail_in == 0 && fed < data.size()) {  // inputs beyond 4 GiB: feed the rest
                size_t left = data.size() - fed;
                z->avail_in = static_cast<uInt>(left > UINT_MAX ? UINT_MAX : left);
                fed += z->avail_in;
                continue;
            }
            if (z->avail_out != 0) return false;  // all input used, no end of stream: truncated
            // The output is full and input remains, so the room doubles (656 to 1312) and inflate
            // runs again.
            cap = out.size() * 2;
            continue;
        }
        return false;  // Z_DATA_ERROR, Z_NEED_DICT, Z_STREAM_ERROR, Z_MEM_ERROR
    }
}

}  // namespace tollmark::blobvault
