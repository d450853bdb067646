// The transfer progress window as the host makes it.
#include "app/frm_transfer_status.h"

#include <gtest/gtest.h>

#include "app/host_window_ids.h"

using namespace qx;

// Borderless: a layered little window at the screen's corner, no frame drawn around it.
TEST(TransferStatusWindow, HasNoBorder) {
  TfrmTransferStatus form(GetModuleHandleW(nullptr), [] {});
  EXPECT_EQ(form.CreateError(), "");
  const LONG style = GetWindowLongW(form.Handle(), GWL_STYLE);
  EXPECT_EQ(style & WS_BORDER, 0) << std::hex << style;
  EXPECT_EQ(style & WS_CAPTION, 0) << std::hex << style;
  form.ShowProgress("3 Dateien (1 fertig) - 42 %", 42);
  RECT window{}, client{};
  GetWindowRect(form.Handle(), &window);
  GetClientRect(form.Handle(), &client);
  EXPECT_EQ(window.right - window.left, client.right) << "no frame around the client area";
  EXPECT_EQ(window.bottom - window.top, client.bottom);
  form.Hide();
}
