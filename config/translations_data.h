#pragma once
#include <QString>
#include <array>
#include <vector>

struct CatalogueRow {
    QString key;
    std::array<QString, 6> texts;  // in LANG_CODES order
    QString fixed;                 // empty: the key has no single-language text
};

const std::vector<CatalogueRow>& catalogue_rows();
