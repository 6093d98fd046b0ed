// The page's root. The gate screens and views mount here.
export function App() {
  return <main id="app" />;
}
