// The QMF drawing state: transformation, position, pen, brush, text, raster operation,
// resolution, page size and scale. One C heap block; its pen-style and glyph blocks are C heap
// blocks of their own, released with it (_GStateFree).
#pragma once
#include <cstdint>

#include "qlibLOG.h"
#include "qlibMATH.h"
#include "qlib_types.h"

constexpr int32_t QMF_GSTATE_GLYPH_SIZE = 12;
constexpr int32_t QMF_GSTATE_GLYPH_CAPACITY = 256;

struct _TQMFGState {
    qlib_matrix ctm;
    float locationX;
    float locationY;
    float pathX;
    float pathY;
    int32_t path;
    qlib_byte penRed;
    qlib_byte penGreen;
    qlib_byte penBlue;
    int32_t penFlags;
    float penWidth;
    int32_t cap;
    int32_t join;
    float miterLimit;
    int32_t penStyleCount;
    int32_t* penStyles;  // penStyleCount values
    qlib_dword unnamed1;
    qlib_dword unnamed2;
    qlib_byte brushRed;
    qlib_byte brushGreen;
    qlib_byte brushBlue;
    int32_t rop;
    int32_t textInFine;
    int32_t textGlyphIndices;
    int32_t fontId;
    int32_t textFlags;
    float textAngle;
    float textHeight;
    float textWidth;
    int32_t glyphCount;
    int32_t glyphCapacity;
    qlib_byte* glyphs;  // glyphCapacity x 12 bytes
    int32_t resolutionX;
    int32_t resolutionY;
    int32_t pageSizeX;
    int32_t pageSizeY;
    float scaleX;
    float scaleY;
};

// A new state with the initial values (identity matrix, white brush, 256 empty glyph slots,
// 600 x 600 dpi, 5100 x 6600 page); null when memory runs out. The caller owns it.
_TQMFGState* _GStateCreate();
// A copy of every field but the path (0), with pen styles and glyphs in blocks of their own;
// null for a null state or when memory runs out. The caller owns it.
_TQMFGState* _GStateCreateCopy(_TQMFGState* state);
// Logs every field at message type 0; nothing for a null document or state.
void _GStateLog(QLOGDoc doc, _TQMFGState* state);
// Releases a state with its pen-style and glyph blocks; null is ignored.
void _GStateFree(_TQMFGState* state);
