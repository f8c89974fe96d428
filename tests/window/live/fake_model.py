# A scripted OpenAI-style chat server on loopback for one real-window run.
import json, sys, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ANSWER = """## 下载文件夹整理结果

| 类型 | 数量 |
|---|---|
| PDF | 8 |

1. 已列出全部文件
2. 按类型分好
   - PDF 放进 ~/Documents
   - 图片按月份归档

```bash
ls -la ~/Downloads
```
处理完成。"""

def chunk(delta, finish=None):
    return "data: " + json.dumps({"choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}, ensure_ascii=False) + "\n\n"

class H(BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        body = json.dumps({"data": [{"id": "deepseek-chat"}]}).encode()
        self.send_response(200); self.send_header("Content-Type", "application/json"); self.send_header("Content-Length", str(len(body))); self.end_headers(); self.wfile.write(body)
    def do_POST(self):
        req = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        msgs = req.get("messages", [])
        if not req.get("stream"):
            body = json.dumps({"choices": [{"message": {"role": "assistant", "content": "整理下载"}}]}, ensure_ascii=False).encode()
            self.send_response(200); self.send_header("Content-Type", "application/json"); self.send_header("Content-Length", str(len(body))); self.end_headers(); self.wfile.write(body); return
        self.send_response(200); self.send_header("Content-Type", "text/event-stream"); self.end_headers()
        has_tool = any(m.get("role") == "tool" for m in msgs)
        if not has_tool:
            time.sleep(4)
            cmd = 'for i in 1 2 3 4 5 6 7 8 9 10; do echo "正在处理第 $i 个文件"; sleep 0.8; done'
            self.wfile.write(chunk({"role": "assistant", "tool_calls": [{"index": 0, "id": "call_1", "type": "function", "function": {"name": "run_shell", "arguments": json.dumps({"command": cmd}, ensure_ascii=False)}}]}).encode())
            self.wfile.write(chunk({}, "tool_calls").encode())
        else:
            time.sleep(1)
            for i in range(0, len(ANSWER), 6):
                self.wfile.write(chunk({"content": ANSWER[i:i+6]}).encode()); self.wfile.flush(); time.sleep(0.02)
            self.wfile.write(chunk({}, "stop").encode())
        self.wfile.write(b"data: [DONE]\n\n"); self.wfile.flush()

ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
