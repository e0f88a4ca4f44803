#pragma once
// Table views: columns with header cells along the top, rows of cell views below, filled from a
// data source. Cell views come from prototypes registered under an identifier (a column's,
// usually), as an interface file registers them; the data source makes one per column and row
// and fills it.
//
//   table.add_table_column("name", 200).title = "Name";
//   table.register_cell("name", [] { return std::make_unique<appkit::TextView>(); });
//   table.set_data_source({[] { return 2; }, [&](const appkit::TableColumn& column, std::size_t) {
//     return table.make_view(column.identifier); }});
//   table.reload_data();
//
// Layout (y up): the header row at the top, `header_height` high, then the rows downward,
// `row_height` each; a cell is as wide as its column. reload_data sets the table's height to fit.
// Ownership: the table owns its columns, header cells and cell views; the data source's callbacks
// are the owner's. Made and used on the main thread only (the toolkit's rule). Nothing throws but
// allocation.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compat/appkit/toolkit.h"

namespace kelv::compat::appkit {

// A column's header: draws its title in the frame it is given. The base cell draws only the title
// (left-aligned in its title rectangle, centred vertically); subclasses draw their own look.
class TableHeaderCell : public View {
 public:
  explicit TableHeaderCell(std::string title, TextAttributes attributes = {});
  std::string kind() const override { return "header-cell"; }
  const AttributedString* snapshot_text() const override { return &title_; }
  const std::string& title() const { return title_.text; }
  const AttributedString& attributed_title() const { return title_; }

  // The title's rectangle inside `frame`: 3 points in from each side.
  static Rect title_rect_for_bounds(const Rect& frame);
  virtual void draw_with_frame(const Rect& frame);
  void draw_rect(const Rect& dirty) override;

 protected:
  // Draws `text` at the title rectangle's x and width, centred vertically in `frame`.
  void draw_title(const AttributedString& text, const Rect& frame);

 private:
  AttributedString title_;
};

struct TableColumn {
  std::string identifier;
  std::string title;
  double width = 100;
  // Owned by the table; null until set_header_cell or the first reload.
  TableHeaderCell* header_cell = nullptr;
};

class TableView : public View {
 public:
  using View::View;
  std::string kind() const override { return "table-view"; }
  // " rows=N", then the background and grid colours where set.
  std::string snapshot_details() const override;

  TableColumn& add_table_column(std::string identifier, double width);
  const std::vector<std::unique_ptr<TableColumn>>& table_columns() const { return columns_; }
  // The column of `identifier`, or null.
  TableColumn* table_column(const std::string& identifier) const;
  // Gives `column` its header cell (the one it had is released at the next reload).
  void set_header_cell(TableColumn& column, std::unique_ptr<TableHeaderCell> cell);

  // Cell prototypes: make_view gives a new view from the maker registered under `identifier`,
  // null when none is.
  void register_cell(const std::string& identifier, std::function<std::unique_ptr<View>()> make);
  std::unique_ptr<View> make_view(const std::string& identifier) const;

  struct DataSource {
    std::function<std::size_t()> number_of_rows;
    // The view of a column's cell in a row; null leaves the cell empty.
    std::function<std::unique_ptr<View>(const TableColumn&, std::size_t row)> view_for;
  };
  void set_data_source(DataSource source) { source_ = std::move(source); }

  // Asks the data source again: the header cells (a plain one made with the title for a column
  // without one) along the top, then the rows' cell views.
  void reload_data();
  std::size_t number_of_rows() const { return rows_; }
  // The cell view of a column and row after the last reload, or null.
  View* view_at(std::size_t column, std::size_t row) const;

  double row_height = 28;
  double header_height = 24;
  std::optional<Color> background_color;
  std::optional<Color> grid_color;

 private:
  std::vector<std::unique_ptr<TableColumn>> columns_;
  std::map<std::string, std::function<std::unique_ptr<View>()>> prototypes_;
  DataSource source_;
  std::size_t rows_ = 0;
  // Row-major, a slot per column and row (null for an empty cell).
  std::vector<View*> cells_;
};

}  // namespace kelv::compat::appkit
