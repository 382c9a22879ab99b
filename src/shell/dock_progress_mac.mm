// The Dock icon with a download bar: NSDockTile has no progress of its own, so its content view
// draws the application's icon and a bar across its lower part, and `display` shows each change.
// Built without ARC, as the other Objective-C++ files: the tile holds the view it is given.
#import <AppKit/AppKit.h>

#include <algorithm>

#include "shell/dock_progress.h"

@interface DrovaskDockBar : NSView
@property(nonatomic) double fraction;
@end

@implementation DrovaskDockBar
- (void)drawRect:(NSRect)dirty {
  NSRect bounds = self.bounds;
  [[NSApp applicationIconImage] drawInRect:bounds];
  CGFloat width = NSWidth(bounds), height = NSHeight(bounds);
  NSRect track =
      NSMakeRect(NSMinX(bounds) + width * 0.1, NSMinY(bounds) + height * 0.08, width * 0.8, height * 0.11);
  CGFloat radius = NSHeight(track) / 2;
  [[NSColor colorWithWhite:0 alpha:0.55] setFill];
  [[NSBezierPath bezierPathWithRoundedRect:track xRadius:radius yRadius:radius] fill];
  NSRect done = NSInsetRect(track, 2, 2);
  done.size.width = std::max<CGFloat>(NSHeight(done), NSWidth(done) * self.fraction);
  CGFloat inner = NSHeight(done) / 2;
  [[NSColor controlAccentColor] setFill];
  [[NSBezierPath bezierPathWithRoundedRect:done xRadius:inner yRadius:inner] fill];
}
@end

namespace shell {

void show_dock_bar(const DockBar& bar) {
  @autoreleasepool {
    NSDockTile* tile = [NSApp dockTile];
    if (!bar.percent) {
      tile.contentView = nil;  // the plain icon again
      [tile display];
      return;
    }
    DrovaskDockBar* view = nil;
    if ([tile.contentView isKindOfClass:[DrovaskDockBar class]]) {
      view = (DrovaskDockBar*)tile.contentView;
    } else {
      NSSize size = tile.size;
      view = [[[DrovaskDockBar alloc] initWithFrame:NSMakeRect(0, 0, size.width, size.height)] autorelease];
      tile.contentView = view;
    }
    view.fraction = *bar.percent / 100.0;
    [tile display];
  }
}

}  // namespace shell
