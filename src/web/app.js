"use strict";
// Minimal status view: reads the per-run token from the address fragment and polls the API.
(function () {
  const token = new URLSearchParams(location.hash.slice(1)).get("t");
  const message = document.getElementById("message");
  if (!token) {
    message.textContent = "Open Drovelin from its own window.";
    return;
  }
  async function poll() {
    try {
      const res = await fetch("/api/status", { headers: { "X-Drovelin-Token": token } });
      if (!res.ok) throw new Error(res.status);
      const st = await res.json();
      document.getElementById("version").textContent = st.version;
      document.getElementById("state").textContent = st.state.detail ? st.state.state + ": " + st.state.detail : st.state.state;
      document.getElementById("status").hidden = false;
      message.textContent = "";
    } catch (e) {
      message.textContent = "Drovelin has closed.";
    }
    setTimeout(poll, 2000);
  }
  poll();
})();
