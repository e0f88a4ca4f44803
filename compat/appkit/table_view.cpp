/*
 * Builds a table out of ordinary subviews: reload_data asks the data source for the row count,
 * fits the table's height to it, then places one header per column and the cell views the source
 * gives for each row. The view tree owns headers and cells; a column's header_cell and the slots
 * of cells_ only point into it, so a reload renews both. Added columns and a new data source show
 * at the next reload_data. A header draws from draw_rect through draw_with_frame to draw_title.
 */
#include "compat/appkit/table_view.h"

#include <algorithm>

namespace kelv::compat::appkit {

TableHeaderCell::TableHeaderCell(std::string title, TextAttributes attributes)
    : title_{std::move(title), std::move(attributes)} {}

// The width stops at 0 for a narrow frame: 100 wide leaves 94 for the title, 4 wide leaves 0 and
// not -2.
Rect TableHeaderCell::title_rect_for_bounds(const Rect& frame) {
  return make_rect(frame.x() + 3, frame.y(), std::max(0.0, frame.width() - 6), frame.height());
}

void TableHeaderCell::draw_title(const AttributedString& text, const Rect& frame) {
  const double height = text.size().height;
  const Rect title = title_rect_for_bounds(frame);
  // Equal space goes above and below: a text 14 high in a frame 24 high starts 5 up. A taller text
  // gets a negative offset and overhangs both edges equally.
  draw_text(text,
            make_rect(title.x(), frame.y() + (frame.height() - height) / 2, title.width(), height));
}

void TableHeaderCell::draw_with_frame(const Rect& frame) { draw_title(title_, frame); }

void TableHeaderCell::draw_rect(const Rect& dirty) {
  (void)dirty;
  draw_with_frame(bounds());
}

std::string TableView::snapshot_details() const {
  std::string details = " rows=" + std::to_string(rows_);
  if (background_color) details += " background=" + hex_text(background_color);
  if (grid_color) details += " grid=" + hex_text(grid_color);
  return details;
}

TableColumn& TableView::add_table_column(std::string identifier, double width) {
  // Each column has its own allocation, so the reference returned here stays valid when the vector
  // grows.
  columns_.push_back(std::make_unique<TableColumn>());
  columns_.back()->identifier = std::move(identifier);
  columns_.back()->width = width;
  return *columns_.back();
}

TableColumn* TableView::table_column(const std::string& identifier) const {
  for (const auto& column : columns_) {
    if (column->identifier == identifier) return column.get();
  }
  return nullptr;
}

void TableView::set_header_cell(TableColumn& column, std::unique_ptr<TableHeaderCell> cell) {
  // On refusal the cell is released with the parameter and the column keeps the header it had.
  if (!main_thread_call(*this, "set_header_cell")) return;
  column.header_cell = static_cast<TableHeaderCell*>(add_subview(std::move(cell)));
}

void TableView::register_cell(const std::string& identifier,
                              std::function<std::unique_ptr<View>()> make) {
  prototypes_[identifier] = std::move(make);
}

std::unique_ptr<View> TableView::make_view(const std::string& identifier) const {
  auto it = prototypes_.find(identifier);
  // An entry holding an empty function counts as unregistered, since calling it would throw.
  return it == prototypes_.end() || !it->second ? nullptr : it->second();
}

void TableView::reload_data() {
  if (!main_thread_call(*this, "reload_data")) return;
  // Everything comes out; the columns' header cells go back in column order, the rest is released.
  std::vector<std::unique_ptr<View>> taken;
  while (!subviews().empty()) taken.push_back(remove_subview(subviews().front().get()));
  rows_ = source_.number_of_rows ? source_.number_of_rows() : 0;
  // The old pointers go before new views come in; the views they named die with `taken`.
  cells_.assign(rows_ * columns_.size(), nullptr);
  const double height = header_height + static_cast<double>(rows_) * row_height;
  set_frame({frame().origin, {frame().width(), height}});

  double x = 0;
  for (const auto& column : columns_) {
    auto it = std::find_if(taken.begin(), taken.end(),
                           [&](const auto& view) { return view.get() == column->header_cell; });
    // A header already moved out leaves a null in `taken`, which a column with no header_cell
    // would match; the second test sends that column to a new header.
    std::unique_ptr<View> header = it != taken.end() && *it
                                       ? std::move(*it)
                                       : std::make_unique<TableHeaderCell>(column->title);
    header->set_frame(make_rect(x, height - header_height, column->width, header_height));
    column->header_cell = static_cast<TableHeaderCell*>(add_subview(std::move(header)));
    x += column->width;
  }
  for (std::size_t row = 0; row < rows_; ++row) {
    x = 0;
    // With two rows and the default heights the table is 24 + 2 * 28 = 80 high, so row 0 sits at y
    // 28 and row 1 at 0.
    const double y = height - header_height - static_cast<double>(row + 1) * row_height;
    for (std::size_t index = 0; index < columns_.size(); ++index) {
      const TableColumn& column = *columns_[index];
      auto cell = source_.view_for ? source_.view_for(column, row) : nullptr;
      if (cell) {
        cell->set_frame(make_rect(x, y, column.width, row_height));
        cells_[row * columns_.size() + index] = add_subview(std::move(cell));
      }
      // Also advances past an empty cell, so that later columns stay under their headers.
      x += column.width;
    }
  }
}

View* TableView::view_at(std::size_t column, std::size_t row) const {
  if (column >= columns_.size() || row >= rows_) return nullptr;
  return cells_[row * columns_.size() + column];
}

}  // namespace kelv::compat::appkit
