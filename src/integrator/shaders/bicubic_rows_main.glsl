// Bezier control values of the horizontal B-spline segment of every logical cell column and row of
// one page: texel (i, j) is logical column core.x + i of source row core.y + j - 1.
layout(local_size_x=8,local_size_y=8,local_size_z=1) in;
layout(rgba32f,binding=1) writeonly uniform image2D br_output;
void main(){
  ivec2 index=ivec2(gl_GlobalInvocationID.xy);
  if(index.x>=514||index.y>=516) return;
  pg_brick_core=gm_core;
  pg_brick_layer=gm_slot;
  vec2 cell=vec2(gm_core+ivec2(index.x,index.y-1));
  vec4 row;
  for(int k=0;k<4;k++) row[k]=bc_raw(cell+vec2(float(k-1),1.0),false);
  imageStore(br_output,index,bc_to_bezier(row));
}
