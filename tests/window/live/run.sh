#!/usr/bin/env bash
# One run of the real window under Xvfb with a scripted model on loopback, typed into with
# xdotool; screenshots go to $2 for a person to look at.  Usage: run.sh build/kelvo OUT_DIR
set -u
BIN=$1; OUT=$2; PORT=18765; DISP=:57
mkdir -p "$OUT"
HOME_DIR=$(mktemp -d /tmp/kelvo-live.XXXX)
cat > "$HOME_DIR/config.json" <<J
{"provider_id": "deepseek", "api_key": "sk-test", "model": "deepseek-chat", "base_url": "", "provider_label": "DeepSeek"}
J
cat > "$HOME_DIR/hosts.json" <<J
{"update": "http://127.0.0.1:9", "search": "http://127.0.0.1:9", "providers": {"deepseek": "http://127.0.0.1:$PORT"}}
J
python3 "$(dirname "$0")/fake_model.py" $PORT & SRV=$!
Xvfb $DISP -screen 0 1280x800x24 -nolisten tcp & XV=$!
sleep 1
export DISPLAY=$DISP
KELVO_HOME=$HOME_DIR "$BIN" > "$OUT/kelvo.log" 2>&1 & KV=$!
for i in $(seq 1 60); do WID=$(xdotool search --name Kelvo 2>/dev/null | head -1); [ -n "$WID" ] && break; sleep 0.5; done
sleep 15
xdotool mousemove --window "$WID" 400 300
xdotool getwindowgeometry "$WID" > "$OUT/geometry.txt"
import -window root "$OUT/1-start.png"
xdotool key --clearmodifiers ctrl+shift+m; sleep 0.8
import -window root "$OUT/2-mode-menu.png"
xdotool key Escape; sleep 0.3
xdotool type --delay 60 "zhengli xiazai"; xdotool key Return
sleep 3
import -window root "$OUT/3-thinking.png"
sleep 5
import -window root "$OUT/4-tool-running.png"
sleep 14
import -window root "$OUT/5-answer.png"
kill $KV $SRV $XV 2>/dev/null
wait 2>/dev/null
echo "home: $HOME_DIR"
