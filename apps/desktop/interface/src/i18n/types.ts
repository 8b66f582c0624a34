export type TextNode = string | TextTree;
export interface TextTree {
  [member: string]: TextNode;
}
