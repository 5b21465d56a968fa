#pragma once

#include <QByteArray>
#include <QtGlobal>

// bytes and then zeros zero bytes as one gzip member, written by
// libarchive; the zeros are fed in slices, never held whole. Empty when
// gzip cannot be written here.
QByteArray gzipped(const QByteArray &bytes, qint64 zeros = 0);
