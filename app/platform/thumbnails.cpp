/*
 * Turns image and video files into QImages while bounding the work spent on each. Both image
 * functions share one path that checks the file's size, then the dimensions the reader reports,
 * and only then decodes. The video path opens the file with libavformat, decodes until one frame
 * comes out and converts it to RGB; its failures after opening leave through one cleanup block.
 */
#include "app/platform/thumbnails.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace qv::platform {

QImage Thumbnails::scaledImage(const QString& path, int width, Result* result) {
  // The height is left practically unbounded, so width alone decides: 1000x500 at width 200 gives
  // 200x100. A width of 0 or less makes an empty box, which means no scaling.
  return fittedImage(path, QSize(width, width > 0 ? std::numeric_limits<int>::max() : 0), result);
}

QImage Thumbnails::fittedImage(const QString& path, QSize box, Result* result) {
  auto answer = [result](Result r) {
    if (result != nullptr) *result = r;
    return QImage();
  };
  const QFileInfo info(path);
  if (!info.isFile()) return answer(Result::kUnreadable);
  if (info.size() > kMaxImageBytes) return answer(Result::kTooLarge);
  QImageReader reader(path);
  reader.setAutoTransform(true);
  // Asks for the size without decoding the pixels; a format that cannot tell it counts as
  // unreadable.
  const QSize size = reader.size();
  if (!size.isValid()) return answer(Result::kUnreadable);
  // Multiplied in 64 bits, as 50000x50000 overflows an int. Exactly 80,000,000 pixels still pass.
  if (static_cast<qint64>(size.width()) * size.height() > kMaxImagePixels) {
    return answer(Result::kTooLarge);
  }
  if (box.width() > 0 && box.height() > 0 &&
      (size.width() > box.width() || size.height() > box.height())) {
    const QSize fitted = size.scaled(box, Qt::KeepAspectRatio);
    // A very flat image would round to a zero side: 10000x10 in a 200x200 box fits as 200x0 and is
    // raised to 200x1.
    reader.setScaledSize(QSize(std::max(1, fitted.width()), std::max(1, fitted.height())));
  }
  QImage image = reader.read();
  if (image.isNull()) return answer(Result::kUnreadable);
  if (result != nullptr) *result = Result::kOk;
  return image;
}

QImage Thumbnails::firstVideoFrame(const QString& path) {
  AVFormatContext* format = nullptr;
  const QByteArray file = QFile::encodeName(path);
  if (avformat_open_input(&format, file.constData(), nullptr, nullptr) != 0) return {};
  QImage out;
  AVCodecContext* codec = nullptr;
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  // Runs once; break jumps to the frees below, which accept pointers that are still null.
  do {
    if (avformat_find_stream_info(format, nullptr) < 0) break;
    const AVCodec* decoder = nullptr;
    const int stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (stream < 0 || decoder == nullptr) break;
    codec = avcodec_alloc_context3(decoder);
    if (codec == nullptr ||
        avcodec_parameters_to_context(codec, format->streams[stream]->codecpar) < 0 ||
        avcodec_open2(codec, decoder, nullptr) < 0) {
      break;
    }
    bool got = false;
    // A bounded number of packets: a file without a decodable frame must not be read to its end.
    for (int packets = 0; !got && packets < 512 && av_read_frame(format, packet) >= 0; ++packets) {
      if (packet->stream_index == stream && avcodec_send_packet(codec, packet) >= 0) {
        got = avcodec_receive_frame(codec, frame) == 0;
      }
      av_packet_unref(packet);
    }
    if (!got) {
      // A null packet tells the decoder that the input is over, so it releases a frame it was
      // holding back for reordering.
      avcodec_send_packet(codec, nullptr);
      got = avcodec_receive_frame(codec, frame) == 0;
    }
    if (!got || frame->width <= 0 || frame->height <= 0) break;
    SwsContext* sws = sws_getContext(
        frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), frame->width,
        frame->height, AV_PIX_FMT_RGB32, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (sws == nullptr) break;
    QImage image(frame->width, frame->height, QImage::Format_RGB32);
    uint8_t* dst[4] = {image.bits(), nullptr, nullptr, nullptr};
    // QImage pads its rows to a 4-byte boundary, so the stride comes from the image. RGB32 is
    // packed, hence a single plane.
    int dst_stride[4] = {static_cast<int>(image.bytesPerLine()), 0, 0, 0};
    sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dst_stride);
    sws_freeContext(sws);
    out = image;
  } while (false);
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&codec);
  avformat_close_input(&format);
  return out;
}

}  // namespace qv::platform
