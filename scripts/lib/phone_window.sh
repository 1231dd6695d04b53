# Where scripts/run puts the phone simulator on a screen of the given size, as
# "X Y WIDTH HEIGHT": at the simulator's own 540 x 1170 when that fits below the title bar,
# otherwise higher up and scaled down in the same shape, so that the whole list stays on the
# screen (the collector reads and scrolls only what is visible).
phone_window_geometry() {
  local screen_height=$2
  local x=40 y=40 width=540 height=1170
  local title_bar=32 margin=8
  if [ $((y + title_bar + height + margin)) -gt "$screen_height" ]; then
    y=$margin
    local room=$((screen_height - y - title_bar - margin))
    if [ "$room" -lt "$height" ]; then
      height=$room
      width=$(((room * 540 + 585) / 1170))
    fi
  fi
  echo "$x $y $width $height"
}

# The size of the X screen as "WIDTH HEIGHT"; nothing when it cannot be read.
x_screen_size() {
  xdpyinfo 2>/dev/null | awk '/dimensions:/ { split($2, d, "x"); print d[1], d[2]; exit }'
}
