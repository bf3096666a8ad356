import { render } from "preact";
import { App } from "./App";
import { store } from "./store";
import "./style.css";

render(<App store={store} />, document.getElementById("app")!);
void store.start();
