// GIF: only the first frame is decoded, onto a transparent canvas of the
// logical screen's size. giflib has no limits of its own, so the screen and
// the frame are checked before anything is allocated.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "codecs.hpp"

namespace korvan::image::detail {
namespace {

struct Source {
  ByteSpan data;
  std::size_t pos = 0;
};

// giflib's read callback. A request past the end gets just the bytes that are left, and giflib
// takes the short count as a read error. Since pos grows by no more than was left, the subtraction
// cannot wrap.
int read_from(GifFileType* gif, GifByteType* out, int n) {
  auto* src = static_cast<Source*>(gif->UserData);
  std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(std::max(n, 0)), src->data.size() - src->pos);
  if (take) std::memcpy(out, src->data.data() + src->pos, take);
  src->pos += take;
  return static_cast<int>(take);
}

struct GifCloser {
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};

}  // namespace

expected<Picture, ImageError> decode_gif(ByteSpan data) {
  Source src{data};
  int err = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&src, read_from, &err));
  if (!gif) return refuse(ImageError::Kind::Unreadable);
  auto admitted = admit(static_cast<std::uint32_t>(gif->SWidth), static_cast<std::uint32_t>(gif->SHeight));
  if (!admitted) return unexpected(admitted.error());

  // No pixel index can be -1, so this value means that no colour is transparent.
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return refuse(ImageError::Kind::Unreadable);
    if (type == TERMINATE_RECORD_TYPE) return refuse(ImageError::Kind::Unreadable);  // no picture in it
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return refuse(ImageError::Kind::Unreadable);
      // ext[0] is the length of the block and its content starts at ext[1]: flags, two bytes of
      // delay, then the transparent index at ext[4]. A later control block before the frame
      // replaces an earlier one.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) transparent = (ext[1] & 1) ? ext[4] : -1;
      // The remaining sub-blocks must be read to the end, or the next record type would be taken
      // from the middle of the extension.
      while (ext) {
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return refuse(ImageError::Kind::Unreadable);
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return refuse(ImageError::Kind::Unreadable);
    break;
  }

  const GifImageDesc& frame = gif->Image;
  if (frame.Width <= 0 || frame.Height <= 0) return refuse(ImageError::Kind::Unreadable);
  // The frame has a size of its own that may exceed the screen, so admit's check does not cover
  // it.
  if (static_cast<std::uint32_t>(frame.Width) > kMaxSide || static_cast<std::uint32_t>(frame.Height) > kMaxSide)
    return refuse(ImageError::Kind::TooManyPixels);
  const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
  if (!map || !map->Colors) return refuse(ImageError::Kind::Unreadable);

  Picture p;
  p.width = static_cast<std::uint32_t>(gif->SWidth);
  p.height = static_cast<std::uint32_t>(gif->SHeight);
  // Zeroed on purpose, unlike pixel_buffer: put_row skips pixels, and those must stay transparent.
  p.rgba.assign(std::size_t{p.width} * p.height * 4, 0);
  std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));

  // Draws the current line and clips it to the canvas. With Left 5, a frame 6 wide and a canvas 8
  // wide, x 0 to 2 land in columns 5 to 7 and the rest is dropped.
  auto put_row = [&](int y) {
    const int cy = frame.Top + y;
    if (cy < 0 || static_cast<std::uint32_t>(cy) >= p.height) return;
    for (int x = 0; x < frame.Width; ++x) {
      const int cx = frame.Left + x;
      if (cx < 0 || static_cast<std::uint32_t>(cx) >= p.width) continue;
      const int index = line[static_cast<std::size_t>(x)];
      if (index == transparent || index >= map->ColorCount) continue;
      std::uint8_t* px = p.rgba.data() + (std::size_t{static_cast<std::uint32_t>(cy)} * p.width + cx) * 4;
      px[0] = map->Colors[index].Red;
      px[1] = map->Colors[index].Green;
      px[2] = map->Colors[index].Blue;
      px[3] = 255;
    }
  };

  if (frame.Interlace) {
    // Interlaced rows arrive in four passes. For a height of 10 the order is 0, 8, then 4, then 2,
    // 6, then 1, 3, 5, 7, 9.
    static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int y = kStart[pass]; y < frame.Height; y += kStep[pass]) {
        // Rows that fall outside the canvas are read as well, because the compressed lines can
        // only be taken in sequence.
        if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) return refuse(ImageError::Kind::Unreadable);
        put_row(y);
      }
    }
  } else {
    for (int y = 0; y < frame.Height; ++y) {
      if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) return refuse(ImageError::Kind::Unreadable);
      put_row(y);
    }
  }
  return p;
}

}  // namespace korvan::image::detail
