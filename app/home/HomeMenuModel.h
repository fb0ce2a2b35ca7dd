#pragma once

#include <QAbstractListModel>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <array>

namespace brimble {

// The home screen's menu: one card per learning section, in the order the grid shows
// them (row by row, left to right). A section's path starts with its pack id.
class HomeMenuModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The home screen owns its menu.")

public:
    enum Role { LabelRole = Qt::UserRole + 1, ImageRole, SectionPathRole };

    struct Card {
        QString label;       // for accessibility; the picture carries the visible text
        QString image;       // app asset path of the picture
        QString sectionPath; // the entry the section is opened with
    };
    static const std::array<Card, 8> kCards;
    static constexpr int flashcardsRow = 0; // opened through the screen's _openFlashcards

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The card at `row`, or none outside the menu.
    static const Card *card(int row);
};

} // namespace brimble
