// Text files bundled as strings.
declare module '*.yaml?raw' {
  const text: string;
  export default text;
}
