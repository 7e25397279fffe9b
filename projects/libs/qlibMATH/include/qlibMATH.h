// 2-D affine matrices: the first two columns of a 3 x 3 matrix whose last column is (0, 0, 1).
#pragma once
#include "qlib_types.h"

struct qlib_matrix {
    float m11;
    float m12;
    float m21;
    float m22;
    float dx;
    float dy;
};

void qlibMATH_MatrixMakeIdentity(qlib_matrix* m);
qlib_bool qlibMATH_MatrixIsIdentity(qlib_matrix* m);
// b = a x b
void qlibMATH_MatrixMultiply(qlib_matrix* a, qlib_matrix* b);
// The transforms pre-multiply: m = t x m.
void qlibMATH_MatrixTranslate(qlib_matrix* m, float tx, float ty);
void qlibMATH_MatrixScale(qlib_matrix* m, float sx, float sy);
void qlibMATH_MatrixRotate(qlib_matrix* m, float angle);
void qlibMATH_MatrixSkew(qlib_matrix* m, float xAngle, float yAngle);
