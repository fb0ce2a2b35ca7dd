/*
 * Serves a fixed table of cards to QML as a flat, read-only list. Views go through data() with the
 * named roles, while the home screen asks card() directly; both share the same bounds check, so a
 * bad row gives an empty result.
 */
#include "HomeMenuModel.h"

namespace brimble {

// The position in this table is the row number. Moving the first entry means changing
// flashcardsRow too.
const std::array<HomeMenuModel::Card, 8> HomeMenuModel::kCards = {{
    {QStringLiteral("Flashcards"), QStringLiteral("assets/card1.png"),
     QStringLiteral("flashcards/index.html")},
    {QStringLiteral("Learning Books"), QStringLiteral("assets/card2.png"),
     QStringLiteral("learning/index.html")},
    {QStringLiteral("Poster Learning"), QStringLiteral("assets/card3.png"),
     QStringLiteral("poster/index.html")},
    {QStringLiteral("Coloring Books"), QStringLiteral("assets/card4.png"),
     QStringLiteral("coloring/index.html")},
    {QStringLiteral("Kids Songs"), QStringLiteral("assets/card5.png"), QStringLiteral("songs/index.html")},
    {QStringLiteral("Kids Stories"), QStringLiteral("assets/card6.png"),
     QStringLiteral("stories/index.html")},
    {QStringLiteral("Card 7"), QStringLiteral("assets/card7.png"), QStringLiteral("writing/index.html")},
    {QStringLiteral("Card 8"), QStringLiteral("assets/card8.png"), QStringLiteral("quiz_game/index.html")},
}};

int HomeMenuModel::rowCount(const QModelIndex &parent) const
{
    // A valid parent is a card, and cards have no children.
    return parent.isValid() ? 0 : int(kCards.size());
}

QVariant HomeMenuModel::data(const QModelIndex &index, int role) const
{
    const Card *entry = index.isValid() ? card(index.row()) : nullptr;
    if (!entry)
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case LabelRole:
        return entry->label;
    case ImageRole:
        return entry->image;
    case SectionPathRole:
        return entry->sectionPath;
    default:
        return {};
    }
}

QHash<int, QByteArray> HomeMenuModel::roleNames() const
{
    return {{LabelRole, QByteArrayLiteral("label")},
            {ImageRole, QByteArrayLiteral("image")},
            {SectionPathRole, QByteArrayLiteral("sectionPath")}};
}

// The pointer leads into the static table, so callers never delete it and may keep it across
// awaits.
const HomeMenuModel::Card *HomeMenuModel::card(int row)
{
    if (row < 0 || row >= int(kCards.size()))
        return nullptr;
    return &kCards[size_t(row)];
}

} // namespace brimble
