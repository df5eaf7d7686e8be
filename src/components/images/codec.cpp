/*
 * Recognises PNG, JPEG, GIF and WebP bytes and converts between such files and Bitmap.
 * sniff_image_mime picks the format from the signature, and the size, orientation and decode calls
 * branch on its answer. The libpng and libjpeg paths keep library state and error text in one heap
 * work object, whose destructor releases the library's structures on success and failure alike.
 * Each decoder learns the dimensions first and passes them to pixels_fit before it allocates
 * pixels. Calls share no state with each other.
 */
#include "components/images/codec.hpp"

// The libraries report errors by jumping out of their calls; every jump lands in the function that
// set it, whose state lives on the heap behind pointers fixed before the jump point.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

namespace tovel::images {

namespace {

// Dividing the limit avoids an overflow: the product of two 32-bit sides fits in 64 bits, but a
// third factor might not. With a 512 MiB limit and 4 channels the bound is 134217728 pixels, which
// 16384 × 8192 just meets. An image with a zero side is refused too.
bool pixels_fit(std::uint64_t width, std::uint64_t height, std::uint64_t channels, std::uint64_t limit) {
  if (width == 0 || height == 0) return false;
  return width * height <= limit / channels;
}

// A null reason is allowed, for callers that only need to know whether decoding worked.
void set_reason(std::string* reason, std::string_view text) {
  if (reason) *reason = std::string(text);
}

// ---- PNG ----

struct PngReader {
  ByteView bytes;
  std::size_t pos = 0;
};

// Everything one libpng read or write needs. The function that sets the jump point owns it, so the
// ordinary return after a jump still runs the destructor. `writing` has to be set before png is
// created, because it picks the matching destroy call.
struct PngWork {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngReader reader;
  Bitmap bitmap;
  std::vector<png_bytep> rows;
  bool writing = false;
  Bytes out;
  std::string message;
  ~PngWork() {
    if (writing) {
      png_destroy_write_struct(&png, info ? &info : nullptr);
    } else if (png) {
      png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
  }
};

// libpng does not allow this callback to return, hence the jump to the setjmp in decode_png or
// encode_png. The message is copied first, since libpng may have built it in a stack buffer that
// the jump discards.
void png_quiet_error(png_structp png, png_const_charp message) {
  auto* work = static_cast<PngWork*>(png_get_error_ptr(png));
  if (work) work->message = message ? message : "png error";
  png_longjmp(png, 1);
}
// Without this, libpng's default handler would print warnings to stderr.
void png_quiet_warning(png_structp, png_const_charp) {}

void png_read_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* work = static_cast<PngWork*>(png_get_io_ptr(png));
  // pos never passes the end, so the subtraction cannot wrap. With 100 bytes and pos at 96, a
  // request for 8 exceeds the remaining 4, and png_error jumps out before anything is copied.
  if (length > work->reader.bytes.size() - work->reader.pos) png_error(png, "the file ends early");
  std::memcpy(out, work->reader.bytes.data() + work->reader.pos, length);
  work->reader.pos += length;
}

void png_write_to_memory(png_structp png, png_bytep data, png_size_t length) {
  auto* work = static_cast<PngWork*>(png_get_io_ptr(png));
  work->out.insert(work->out.end(), data, data + length);
}
void png_flush_nothing(png_structp) {}

std::optional<Bitmap> decode_png(ByteView bytes, std::string* reason, std::uint64_t limit) {
  auto work = std::make_unique<PngWork>();
  PngWork* const w = work.get();
  w->reader.bytes = bytes;
  w->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, w, png_quiet_error, png_quiet_warning);
  if (!w->png) return set_reason(reason, "out of memory"), std::nullopt;
  w->info = png_create_info_struct(w->png);
  if (!w->info) return set_reason(reason, "out of memory"), std::nullopt;
  // Errors in the calls below come back here, including the png_error calls this function makes
  // itself.
  if (setjmp(png_jmpbuf(w->png))) {
    set_reason(reason, w->message);
    return std::nullopt;
  }
  png_set_read_fn(w->png, w, png_read_from_memory);
  // libpng refuses sides above a million pixels by default; lifting that leaves the decision to
  // pixels_fit.
  png_set_user_limits(w->png, 0x7fffffff, 0x7fffffff);
  png_read_info(w->png, w->info);
  const png_uint_32 width = png_get_image_width(w->png, w->info);
  const png_uint_32 height = png_get_image_height(w->png, w->info);
  // Counts 4 bytes a pixel because the final channel count is known only after the transforms
  // below. An opaque image is held to the same bound although it decodes to 3.
  if (!pixels_fit(width, height, 4, limit)) png_error(w->png, "the image is too large to decode");
  // These bring the PNG colour types down to 8-bit RGB or RGBA: palettes and low-depth greys are
  // expanded, a tRNS chunk becomes alpha, 16-bit samples lose their low byte, and grey is repeated
  // into three channels.
  png_set_expand(w->png);
  png_set_strip_16(w->png);
  png_set_gray_to_rgb(w->png);
  png_set_interlace_handling(w->png);
  // Applies the transforms to the info struct; before this, png_get_channels would report the
  // file's own count, such as 1 for a palette image.
  png_read_update_info(w->png, w->info);
  const auto channels = png_get_channels(w->png, w->info);
  if (channels != 3 && channels != 4) png_error(w->png, "unexpected channel count");
  w->bitmap = Bitmap{width, height, std::uint8_t(channels), {}};
  w->bitmap.pixels.resize(std::size_t(width) * height * channels);
  w->rows.resize(height);
  // The row pointers lead into the pixel vector, so it must keep its size until png_read_image is
  // done.
  for (std::size_t y = 0; y < height; ++y) w->rows[y] = w->bitmap.pixels.data() + y * width * channels;
  png_read_image(w->png, w->rows.data());
  // Reads on through the closing chunks, so a file cut short after its pixels is still refused.
  png_read_end(w->png, nullptr);
  return std::move(w->bitmap);
}

// ---- JPEG ----

struct JpegError {
  // Must stay the first member: libjpeg only knows the address of mgr, and jpeg_quiet_exit casts
  // that back to the whole struct.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_quiet_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}
void jpeg_quiet_output(j_common_ptr) {}

struct JpegDecodeWork {
  jpeg_decompress_struct cinfo{};
  JpegError error{};
  bool created = false;
  Bitmap bitmap;
  ~JpegDecodeWork() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

std::optional<Bitmap> decode_jpeg(ByteView bytes, std::string* reason, std::uint64_t limit) {
  auto work = std::make_unique<JpegDecodeWork>();
  JpegDecodeWork* const w = work.get();
  w->cinfo.err = jpeg_std_error(&w->error.mgr);
  w->error.mgr.error_exit = jpeg_quiet_exit;
  w->error.mgr.output_message = jpeg_quiet_output;
  // Set before jpeg_create_decompress, which can itself fail. created is still false then, and the
  // destructor leaves cinfo alone.
  if (setjmp(w->error.jump)) {
    set_reason(reason, w->error.message);
    return std::nullopt;
  }
  jpeg_create_decompress(&w->cinfo);
  w->created = true;
  w->cinfo.mem->max_memory_to_use = static_cast<long>(std::min<std::uint64_t>(limit, 0x7fffffff));
  jpeg_mem_src(&w->cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&w->cinfo, TRUE);
  if (!pixels_fit(w->cinfo.image_width, w->cinfo.image_height, 3, limit)) {
    // Takes the same way out as a library error, with the text placed where the jump target reads
    // it.
    std::snprintf(w->error.message, sizeof w->error.message, "the image is too large to decode");
    std::longjmp(w->error.jump, 1);
  }
  // Makes libjpeg convert YCbCr and grey to three channels, which the row arithmetic below depends
  // on. A colour space it cannot convert ends in its error exit.
  w->cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&w->cinfo);
  const std::uint32_t width = w->cinfo.output_width;
  const std::uint32_t height = w->cinfo.output_height;
  w->bitmap = Bitmap{width, height, 3, {}};
  w->bitmap.pixels.resize(std::size_t(width) * height * 3);
  // jpeg_read_scanlines advances output_scanline, which thus serves as loop counter and row index.
  // At width 100, row 2 starts at byte 600.
  while (w->cinfo.output_scanline < height) {
    JSAMPROW row = w->bitmap.pixels.data() + std::size_t(w->cinfo.output_scanline) * width * 3;
    jpeg_read_scanlines(&w->cinfo, &row, 1);
  }
  jpeg_finish_decompress(&w->cinfo);
  return std::move(w->bitmap);
}

struct JpegEncodeWork {
  jpeg_compress_struct cinfo{};
  JpegError error{};
  bool created = false;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  ~JpegEncodeWork() {
    if (created) jpeg_destroy_compress(&cinfo);
    // jpeg_mem_dest allocates the buffer with malloc and leaves freeing it to the caller; a null
    // buffer is fine here.
    std::free(buffer);
  }
};

// ---- WebP ----

std::optional<Bitmap> decode_webp(ByteView bytes, std::string* reason, std::uint64_t limit) {
  int width = 0, height = 0;
  // Only the header is read here, so the limit is checked before WebPDecodeRGBA allocates the
  // pixels.
  if (!WebPGetInfo(bytes.data(), bytes.size(), &width, &height)) return set_reason(reason, "unreadable WebP"), std::nullopt;
  if (!pixels_fit(std::uint64_t(width), std::uint64_t(height), 4, limit)) {
    return set_reason(reason, "the image is too large to decode"), std::nullopt;
  }
  std::unique_ptr<std::uint8_t, decltype(&WebPFree)> pixels(WebPDecodeRGBA(bytes.data(), bytes.size(), &width, &height),
                                                           &WebPFree);
  if (!pixels) return set_reason(reason, "unreadable WebP"), std::nullopt;
  Bitmap bitmap{std::uint32_t(width), std::uint32_t(height), 4, {}};
  bitmap.pixels.assign(pixels.get(), pixels.get() + std::size_t(width) * std::size_t(height) * 4);
  return bitmap;
}

// ---- GIF ----

struct GifReader {
  ByteView bytes;
  std::size_t pos = 0;
};

int gif_read_from_memory(GifFileType* gif, GifByteType* out, int length) {
  auto* reader = static_cast<GifReader*>(gif->UserData);
  // Near the end this yields fewer bytes than asked, which giflib treats as a read error. A
  // negative length counts as 0.
  const std::size_t n = std::min<std::size_t>(std::size_t(std::max(length, 0)), reader->bytes.size() - reader->pos);
  std::memcpy(out, reader->bytes.data() + reader->pos, n);
  reader->pos += n;
  return int(n);
}

std::optional<Bitmap> decode_gif(ByteView bytes, std::string* reason, std::uint64_t limit) {
  // Declared before gif, so it is destroyed after it; the library holds its address as UserData.
  GifReader reader{bytes, 0};
  int error = 0;
  std::unique_ptr<GifFileType, void (*)(GifFileType*)> gif(DGifOpen(&reader, gif_read_from_memory, &error),
                                                          [](GifFileType* g) {
                                                            int ignored = 0;
                                                            DGifCloseFile(g, &ignored);
                                                          });
  if (!gif) return set_reason(reason, "unreadable GIF"), std::nullopt;
  // The screen size is known once DGifOpen returns, so the check comes before DGifSlurp unpacks
  // the frames.
  if (!pixels_fit(std::uint64_t(gif->SWidth), std::uint64_t(gif->SHeight), 4, limit)) {
    return set_reason(reason, "the image is too large to decode"), std::nullopt;
  }
  if (DGifSlurp(gif.get()) != GIF_OK || gif->ImageCount < 1) return set_reason(reason, "unreadable GIF"), std::nullopt;
  const SavedImage& frame = gif->SavedImages[0];
  // A frame's own colour table takes precedence over the file's global one.
  const ColorMapObject* map = frame.ImageDesc.ColorMap ? frame.ImageDesc.ColorMap : gif->SColorMap;
  if (!map) return set_reason(reason, "GIF without colours"), std::nullopt;
  // Stays a value that no colour index equals when the first frame has no graphics control block.
  int transparent = NO_TRANSPARENT_COLOR;
  GraphicsControlBlock gcb;
  if (DGifSavedExtensionToGCB(gif.get(), 0, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
  Bitmap bitmap{std::uint32_t(gif->SWidth), std::uint32_t(gif->SHeight), 4, {}};
  // Starts fully transparent, so whatever the frame does not cover stays see-through.
  bitmap.pixels.assign(std::size_t(bitmap.width) * bitmap.height * 4, 0);
  const auto& d = frame.ImageDesc;
  for (int y = 0; y < d.Height; ++y) {
    // A frame may sit anywhere on the screen or stick out of it, and the parts outside are
    // skipped. On a 10-pixel-wide screen, a frame at Left 2, Top 1 puts its first pixel at byte (1
    // * 10 + 2) * 4 = 48.
    const int cy = d.Top + y;
    if (cy < 0 || cy >= gif->SHeight) continue;
    for (int x = 0; x < d.Width; ++x) {
      const int cx = d.Left + x;
      if (cx < 0 || cx >= gif->SWidth) continue;
      const int index = frame.RasterBits[std::size_t(y) * std::size_t(d.Width) + std::size_t(x)];
      // An index past the colour table is left transparent like the transparent one, which keeps
      // the lookups below inside Colors.
      if (index == transparent || index >= map->ColorCount) continue;
      std::uint8_t* p = bitmap.pixels.data() + (std::size_t(cy) * bitmap.width + std::size_t(cx)) * 4;
      p[0] = map->Colors[index].Red;
      p[1] = map->Colors[index].Green;
      p[2] = map->Colors[index].Blue;
      p[3] = 255;
    }
  }
  return bitmap;
}

std::uint32_t le32_at(const std::uint8_t* p) {
  return (std::uint32_t(p[3]) << 24) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
}

// Walks the chunks that follow the 12-byte RIFF header; the first EXIF chunk decides, even if it
// holds no usable orientation.
std::optional<std::uint16_t> webp_orientation(ByteView bytes) {
  std::size_t pos = 12;
  // The size test comes first because size() - 8 would wrap on shorter input; the second leaves
  // room for a chunk header.
  while (bytes.size() >= 8 && pos <= bytes.size() - 8) {
    const std::uint32_t size = le32_at(bytes.data() + pos + 4);
    if (size > bytes.size() - pos - 8) return std::nullopt;
    if (std::memcmp(bytes.data() + pos, "EXIF", 4) == 0) {
      ByteView data = bytes.subspan(pos + 8, size);
      // The TIFF data may or may not carry the JPEG-style prefix; tiff_orientation expects it
      // gone.
      if (data.size() >= 6 && std::memcmp(data.data(), "Exif\0\0", 6) == 0) data = data.subspan(6);
      return tiff_orientation(data);
    }
    // Chunks are padded to an even length: 5 data bytes advance pos by 8 + 5 + 1 = 14.
    pos += 8 + std::size_t(size) + (size & 1);
  }
  return std::nullopt;
}

}  // namespace

bool image_matches_mime(std::string_view mime, ByteView b) {
  if (mime == "image/png") {
    static constexpr std::uint8_t sig[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    return b.size() >= 8 && std::memcmp(b.data(), sig, 8) == 0;
  }
  if (mime == "image/jpeg") return b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
  if (mime == "image/gif") {
    return b.size() >= 6 && (std::memcmp(b.data(), "GIF87a", 6) == 0 || std::memcmp(b.data(), "GIF89a", 6) == 0);
  }
  if (mime == "image/webp") {
    // RIFF also opens WAV and AVI files, so the form name at byte 8 has to match as well.
    return b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0;
  }
  return false;
}

std::optional<std::string_view> sniff_image_mime(ByteView bytes) {
  for (std::string_view mime : {"image/png", "image/jpeg", "image/gif", "image/webp"}) {
    if (image_matches_mime(mime, bytes)) return mime;
  }
  return std::nullopt;
}

std::optional<std::string_view> image_extension_for(std::string_view mime) {
  if (mime == "image/png") return "png";
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/gif") return "gif";
  if (mime == "image/webp") return "webp";
  return std::nullopt;
}

// Gives the stored size, before any orientation: a photo with orientation 6 reports its unturned
// width and height.
std::optional<ImageSize> read_image_size(ByteView bytes) {
  const auto mime = sniff_image_mime(bytes);
  if (!mime) return std::nullopt;
  if (*mime == "image/png") return png_size(bytes);
  if (*mime == "image/jpeg") return jpeg_size(bytes);
  if (*mime == "image/gif") return gif_size(bytes);
  int width = 0, height = 0;
  if (!WebPGetInfo(bytes.data(), bytes.size(), &width, &height)) return std::nullopt;
  return ImageSize{std::uint32_t(width), std::uint32_t(height)};
}

std::optional<Bitmap> decode_image(ByteView bytes, std::string* reason, std::uint64_t limit) {
  const auto mime = sniff_image_mime(bytes);
  if (!mime) return set_reason(reason, "not a known image type"), std::nullopt;
  if (*mime == "image/png") return decode_png(bytes, reason, limit);
  if (*mime == "image/jpeg") return decode_jpeg(bytes, reason, limit);
  if (*mime == "image/gif") return decode_gif(bytes, reason, limit);
  // WebP is the one type left at this point. A type added to sniff_image_mime needs its own branch
  // here and in read_image_size. Pixels come back as stored, with no orientation applied.
  return decode_webp(bytes, reason, limit);
}

std::optional<std::uint16_t> recorded_orientation(ByteView bytes) {
  const auto mime = sniff_image_mime(bytes);
  if (!mime) return std::nullopt;
  if (*mime == "image/jpeg") {
    auto layout = parse_jpeg(bytes);
    return layout ? jpeg_orientation(*layout) : std::nullopt;
  }
  if (*mime == "image/png") return png_orientation(bytes);
  if (*mime == "image/webp") return webp_orientation(bytes);
  return std::nullopt;
}

std::optional<Bytes> encode_png(const Bitmap& bitmap) {
  // The exact length check keeps the row pointers below within the pixel array.
  if (bitmap.width == 0 || bitmap.height == 0 || (bitmap.channels != 3 && bitmap.channels != 4) ||
      bitmap.pixels.size() != std::size_t(bitmap.width) * bitmap.height * bitmap.channels) {
    return std::nullopt;
  }
  auto work = std::make_unique<PngWork>();
  PngWork* const w = work.get();
  w->writing = true;
  w->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, w, png_quiet_error, png_quiet_warning);
  if (!w->png) return std::nullopt;
  w->info = png_create_info_struct(w->png);
  if (!w->info) return std::nullopt;
  if (setjmp(png_jmpbuf(w->png))) return std::nullopt;
  png_set_write_fn(w->png, w, png_write_to_memory, png_flush_nothing);
  png_set_compression_level(w->png, 1);
  png_set_filter(w->png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(w->png, w->info, bitmap.width, bitmap.height, 8,
               bitmap.channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(w->png, w->info);
  w->rows.resize(bitmap.height);
  for (std::size_t y = 0; y < bitmap.height; ++y) {
    // libpng takes non-const rows even for writing; the const_cast serves only that signature.
    w->rows[y] = const_cast<png_bytep>(bitmap.pixels.data() + y * bitmap.width * bitmap.channels);
  }
  png_write_image(w->png, w->rows.data());
  png_write_end(w->png, nullptr);
  return std::move(w->out);
}

std::optional<Bytes> encode_jpeg(const Bitmap& bitmap, int quality) {
  // 65500 is the largest side libjpeg accepts.
  if (bitmap.width == 0 || bitmap.height == 0 || bitmap.width > 65500 || bitmap.height > 65500 ||
      (bitmap.channels != 3 && bitmap.channels != 4) ||
      bitmap.pixels.size() != std::size_t(bitmap.width) * bitmap.height * bitmap.channels) {
    return std::nullopt;
  }
  auto work = std::make_unique<JpegEncodeWork>();
  JpegEncodeWork* const w = work.get();
  w->cinfo.err = jpeg_std_error(&w->error.mgr);
  w->error.mgr.error_exit = jpeg_quiet_exit;
  w->error.mgr.output_message = jpeg_quiet_output;
  if (setjmp(w->error.jump)) return std::nullopt;
  jpeg_create_compress(&w->cinfo);
  w->created = true;
  jpeg_mem_dest(&w->cinfo, &w->buffer, &w->size);
  w->cinfo.image_width = bitmap.width;
  w->cinfo.image_height = bitmap.height;
  w->cinfo.input_components = bitmap.channels;
  // JCS_EXT_RGBA, a libjpeg-turbo extension, makes the encoder skip every fourth byte, so no
  // drop_alpha copy is needed.
  w->cinfo.in_color_space = bitmap.channels == 4 ? JCS_EXT_RGBA : JCS_RGB;
  jpeg_set_defaults(&w->cinfo);
  // TRUE holds the quantisation values to the 8 bits that baseline JPEG allows.
  jpeg_set_quality(&w->cinfo, quality, TRUE);
  jpeg_start_compress(&w->cinfo, TRUE);
  const std::size_t stride = std::size_t(bitmap.width) * bitmap.channels;
  while (w->cinfo.next_scanline < w->cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(bitmap.pixels.data() + std::size_t(w->cinfo.next_scanline) * stride);
    jpeg_write_scanlines(&w->cinfo, &row, 1);
  }
  jpeg_finish_compress(&w->cinfo);
  // buffer and size are final only after jpeg_finish_compress. The bytes are copied because the
  // work object frees the buffer on return.
  return Bytes(w->buffer, w->buffer + w->size);
}

}  // namespace tovel::images
