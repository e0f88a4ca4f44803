/*
 * Checks how a table lays out its header and row cells inside a scroll view, and how the scroll
 * view places its clip view, document and scroller. TableFixture wires a data source that reads
 * its rows vector, so a test changes the rows, calls reload_data to rebuild the cells and then
 * tile to refresh the scroll view. Coordinates have y up, so content that should start at the top
 * needs a computed y, which the expected frames spell out. The last test starts from hand-added
 * subviews instead of the fixture.
 */
#include "compat/appkit/table_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compat/appkit/scroll_view.h"

namespace appkit = kelv::compat::appkit;

namespace {

// A header cell of the owner's own look: a fill, then its title.
class FilledHeader : public appkit::TableHeaderCell {
 public:
  using TableHeaderCell::TableHeaderCell;
  void draw_with_frame(const appkit::Rect& frame) override {
    fill_rect(frame, appkit::Color::white());
    draw_title(attributed_title(), frame);
  }
};

// The window owns the whole view tree; scroll and table are plain pointers into it. The data
// source captures this, so the fixture must stay where it was built.
struct TableFixture {
  TableFixture() {
    window.set_content_view(std::make_unique<appkit::View>(appkit::make_rect(0, 0, 300, 200)));
    // The width of 215 is 200 for the columns (120 + 80 + 0) plus 15 for the scroller.
    scroll = static_cast<appkit::ScrollView*>(window.content_view()->add_subview(
        std::make_unique<appkit::ScrollView>(appkit::make_rect(10, 20, 215, 80))));
    scroll->set_has_vertical_scroller(true);
    table = static_cast<appkit::TableView*>(scroll->set_document_view(
        std::make_unique<appkit::TableView>(appkit::make_rect(0, 0, 200, 0))));
    table->set_outlet("files");
    table->add_table_column("name", 120).title = "Name";
    table->add_table_column("open", 80).title = "Where";
    table->add_table_column("unused", 0).title = "";
    // The other two columns get no registered cell, so make_view gives null for them.
    table->register_cell("name", [] { return std::make_unique<appkit::TextView>(); });
    table->row_height = 20;
    table->set_data_source({[this] { return rows.size(); },
                            [this](const appkit::TableColumn& column,
                                   std::size_t row) -> std::unique_ptr<appkit::View> {
                              auto cell = table->make_view(column.identifier);
                              // A dynamic_cast of null is null, so a column without a cell skips
                              // the text and returns an empty pointer.
                              if (auto* text = dynamic_cast<appkit::TextView*>(cell.get()))
                                text->set_string(rows[row]);
                              return cell;
                            }});
    window.order_front();
  }
  appkit::Window window{appkit::make_rect(0, 0, 300, 200)};
  appkit::ScrollView* scroll = nullptr;
  appkit::TableView* table = nullptr;
  std::vector<std::string> rows{"a.log", "b.log"};
};

TEST(TableView, RowsFromTheDataSourceUnderTheHeaderCellsInTheSnapshot) {
  TableFixture f;
  f.table->set_header_cell(*f.table->table_column("open"), std::make_unique<FilledHeader>("Open"));
  f.table->grid_color = appkit::Color::white();
  f.table->reload_data();
  f.scroll->tile();
  f.scroll->layer().shadow = appkit::Layer::Shadow{appkit::Color::black(), {2, -4}, 3};
  f.scroll->layer().anchor_point = {0.5, 0.5};
  // With the anchor at its middle, the position is the centre of the frame: 10 + 215 / 2 = 117.5
  // and 20 + 80 / 2 = 60.
  f.scroll->layer().position = {117.5, 60};

  // Two rows of 20 and a header of 24 make the table 64 high. In an 80-high clip view it sits at y
  // 80 - 64 = 16 to touch the top; inside it the header is at 64 - 24 = 40 and the rows at 20 and
  // 0. As the whole table fits, the knob fills the track.
  EXPECT_EQ(appkit::snapshot(f.window),
            "window frame=0,0,300,200 sheet=0\n"
            "  view - frame=0,0,300,200 hidden=0\n"
            "    scroll-view - frame=10,20,215,80 hidden=0 "
            "layer=bg:-,radius:0,border:0,clip:0,opacity:1,anchor:0.5,0.5@117.5,60,"
            "shadow:#000000FF@2,-4/3\n"
            "      clip-view - frame=0,0,200,80 hidden=0\n"
            "        table-view files frame=0,16,200,64 hidden=0 rows=2 grid=#FFFFFFFF\n"
            "          header-cell - frame=0,40,120,24 hidden=0 text=\"Name\"\n"
            "          header-cell - frame=120,40,80,24 hidden=0 text=\"Open\"\n"
            "          header-cell - frame=200,40,0,24 hidden=0 text=\"\"\n"
            "          text-view - frame=0,20,120,20 hidden=0 text=\"a.log\"\n"
            "          text-view - frame=0,0,120,20 hidden=0 text=\"b.log\"\n"
            "      scroller - frame=200,0,15,80 hidden=0 knob=0,0,15,80\n");
  ASSERT_NE(f.table->view_at(0, 1), nullptr);
  EXPECT_EQ(static_cast<appkit::TextView*>(f.table->view_at(0, 1))->string(), "b.log");
  EXPECT_EQ(f.table->view_at(1, 0), nullptr);  // no prototype for "open": an empty cell
  EXPECT_EQ(f.table->view_at(0, 2), nullptr);

  // Drawing is recorded when the cell is displayed, and the custom header's fill must come before
  // its title.
  f.table->table_column("open")->header_cell->display();
  EXPECT_EQ(f.table->table_column("open")->header_cell->drawing().front().kind, "fill-rect");
}

TEST(TableView, ReloadReplacesTheRowsAndTheKnobFollowsTheDocument) {
  TableFixture f;
  f.table->reload_data();
  // Kept to compare by address after the reload, which must not replace the header cell.
  const appkit::View* first_header = f.table->table_column("name")->header_cell;
  f.rows = {"1", "2", "3", "4", "5", "6", "7", "8"};
  f.table->reload_data();
  f.scroll->tile();

  // Header cells stay; the old rows' cells are released, the new ones are laid out.
  EXPECT_EQ(f.table->table_column("name")->header_cell, first_header);
  EXPECT_EQ(f.table->subviews().size(), 3u + 8u);
  // Eight rows and the header make 8 * 20 + 24 = 184, so y is 80 - 184 = -104 and the part below
  // the clip view's bottom edge is out of sight.
  EXPECT_EQ(f.table->frame(), appkit::make_rect(0, -104, 200, 184));
  EXPECT_EQ(f.table->view_at(0, 7)->frame(), appkit::make_rect(0, 0, 120, 20));
  // 80 of 184 points shown: the knob is that share of the track, at its top.
  const double knob = 80.0 * 80 / 184;
  // The knob is about 34.8 high; with y up, the top of the track means y is 80 minus that height.
  EXPECT_EQ(f.scroll->vertical_scroller()->knob_rect(), appkit::make_rect(0, 80 - knob, 15, knob));

  f.rows.clear();
  f.table->reload_data();
  EXPECT_EQ(f.table->number_of_rows(), 0u);
  // With no rows left, the three header cells are what remains.
  EXPECT_EQ(f.table->subviews().size(), 3u);

  f.scroll->set_has_vertical_scroller(false);
  EXPECT_EQ(f.scroll->vertical_scroller(), nullptr);
  // Taking the scroller away gives its 15 points back to the clip view without a call to tile
  // here.
  EXPECT_EQ(f.scroll->content_view().frame(), appkit::make_rect(0, 0, 215, 80));
  EXPECT_EQ(f.scroll->subviews().size(), 1u);
}

// Parts given as plain subviews, as an interface file's view tree gives them, take their places.
TEST(ScrollView, AdoptsTheClipViewScrollerOrDocumentItWasGiven) {
  appkit::ScrollView with_clip(appkit::make_rect(0, 0, 100, 50));
  auto* clip = static_cast<appkit::ClipView*>(
      with_clip.add_subview(std::make_unique<appkit::ClipView>(appkit::make_rect(0, 0, 100, 50))));
  auto* text =
      clip->add_subview(std::make_unique<appkit::TextView>(appkit::make_rect(0, 0, 85, 200)));
  auto* scroller =
      static_cast<appkit::Scroller*>(with_clip.add_subview(std::make_unique<appkit::Scroller>()));
  // Must come after the parts are added, since it sorts out the subviews present at that moment.
  with_clip.adopt_subviews();
  EXPECT_EQ(&with_clip.content_view(), clip);
  EXPECT_EQ(with_clip.document_view(), text);
  EXPECT_EQ(with_clip.vertical_scroller(), scroller);
  // Still two subviews: the given parts are used themselves, with no second clip view or scroller
  // beside them.
  EXPECT_EQ(with_clip.subviews().size(), 2u);
  EXPECT_EQ(text->frame(), appkit::make_rect(0, -150, 85, 200));
  // A quarter of the document shows (50 of 200), so the knob is 50 * 50 / 200 = 12.5 high and
  // starts at 50 - 12.5 = 37.5. The scroller was added without a frame and gets its size here.
  EXPECT_EQ(scroller->knob_rect(), appkit::make_rect(0, 37.5, 15, 12.5));

  appkit::ScrollView plain(appkit::make_rect(0, 0, 100, 50));
  auto* document =
      plain.add_subview(std::make_unique<appkit::View>(appkit::make_rect(0, 0, 100, 20)));
  plain.adopt_subviews();
  EXPECT_EQ(plain.document_view(), document);
  EXPECT_EQ(plain.subviews().size(), 1u);
  // A document shorter than the view is also held to the top: 50 - 20 = 30.
  EXPECT_EQ(document->frame(), appkit::make_rect(0, 30, 100, 20));
}

}  // namespace
