#pragma once

#include "kit/wire/messages.h"

#include <QByteArray>

#include <optional>

// Re-encoding of images for sending to the agent: a bounded, upright JPEG without the
// source's metadata. Pure functions.
namespace kestrel::ImageShaping {

// The image as JPEG with its longer side at most maxPixel (a smaller image keeps its size)
// and its orientation applied; nothing when the bytes are no readable image or encoding fails.
std::optional<QByteArray> shrink(const QByteArray &data, double maxPixel, double quality);

// For a constrained path: the image at 800 pixels and quality 0.55 when that is smaller
// than what it was given, else the very bytes given.
QByteArray shrinkForLink(const QByteArray &data);

// A copy of the request whose image attachments went through shrinkForLink; an image
// that shrinks becomes "image/jpeg", everything else stays as it was.
Wire::Request shrinkAttachments(const Wire::Request &request);

} // namespace kestrel::ImageShaping
